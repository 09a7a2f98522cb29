// kivadm query --json against the running daemon: the document validates
// against its published schema, and the text report of the same moment,
// rebuilt from it, matches what kivadm query prints byte for byte.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/sandbox.h"

using namespace std::chrono_literals;
using sandbox::Daemon;

namespace {

class StatusJsonE2E : public testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::active())
            GTEST_SKIP() << "needs root: runs in its own namespaces";
        ASSERT_TRUE(sandbox::add_veth("sj0", "sj1", "192.0.2.20/24", "192.0.2.21/24"));
    }
    void TearDown() override
    {
        if (sandbox::active())
            sandbox::sh("ip link del sj0 2>/dev/null");
    }

    // Takes both reports one right after the other and checks them with
    // the schema. Returns the JSON document.
    static std::string check_reports()
    {
        const std::string adm = sandbox::bin_dir() + "/kivadm";
        EXPECT_EQ(sandbox::sh(adm + " query --json >/tmp/status.json && " + adm +
                              " query >/tmp/status.txt"),
                  0);
        std::string out;
        int rc = sandbox::sh("/usr/bin/python3 " KIV_SOURCE_DIR "/tests/e2e/status_json_check.py " KIV_SOURCE_DIR
                             "/docs/kivadm-status.schema.json /tmp/status.json /tmp/status.txt",
                             &out);
        if (rc == 77)
            ADD_FAILURE() << "cannot validate: " << out;
        else
            EXPECT_EQ(rc, 0) << out << "\nJSON: " << sandbox::read_file("/tmp/status.json")
                             << "\ntext: " << sandbox::read_file("/tmp/status.txt");
        return sandbox::read_file("/tmp/status.json");
    }
};

TEST_F(StatusJsonE2E, MatchesTheSchemaAndTheTextReport)
{
    if (sandbox::sh("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-jsonschema not installed";
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    EXPECT_EQ(check_reports(), "{\"schema_version\":1,\"interfaces\":[],\"truncated\":false}\n");

    // sj0 is activated; sj1 waits behind it and is not in either report.
    const std::string adm = sandbox::bin_dir() + "/kivadm";
    ASSERT_EQ(sandbox::sh(adm + " enable sj0 && " + adm + " enable sj1"), 0);
    ASSERT_TRUE(d.wait_err("Interface sj0 activated.")) << d.err();
    ASSERT_TRUE(d.wait_err("New interface sj1 added to list.")) << d.err();
    std::string doc = check_reports();
    EXPECT_NE(doc.find("\"name\":\"sj0\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"address\":\"192.0.2.20\""), std::string::npos) << doc;
    EXPECT_EQ(doc.find("sj1"), std::string::npos) << doc;

    ASSERT_EQ(sandbox::sh(adm + " shutdown"), 0);
    sandbox::expect_clean_exit(d);
}

// Registered with kiv-sim in the lab, the target bound through its portal:
// every member of the document is filled in.
TEST_F(StatusJsonE2E, RegisteredInterfaceWithItsBoundTarget)
{
    if (sandbox::sh("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-jsonschema not installed";
    sandbox::Lab lab;
    ASSERT_TRUE(lab.start()) << lab.error();
    Daemon d;
    ASSERT_TRUE(d.start_ready()) << d.err();
    const std::string adm = sandbox::bin_dir() + "/kivadm";
    ASSERT_EQ(sandbox::sh(adm + " enable rdma0"), 0);
    std::string doc;
    ASSERT_TRUE(sandbox::wait_until(
        [&] {
            sandbox::sh(adm + " query --json", &doc);
            return doc.find("\"portal\":{") != std::string::npos;
        },
        20s))
        << doc << d.err();
    doc = check_reports();
    for (const char *member :
         {R"({"name":"rdma0","vlan":0,"state":{"code":5,"name":"DT_RECEIVED",)",
          R"("server":{"address":"192.168.60.1","connected":true,"alive":true})",
          R"("address":"192.168.60.2")",
          R"("targets":[{"name":"nqn.2014-08.org.example:disk1",)"
          R"("portal":{"traddr":"192.168.60.1","trsvcid":4420}}])"})
        EXPECT_NE(doc.find(member), std::string::npos) << member << "\n" << doc;
    ASSERT_EQ(sandbox::sh(adm + " shutdown"), 0);
    sandbox::expect_clean_exit(d);
}

}  // namespace

int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
