// The operator's views against the lab: two servers of one fabric and a
// third whose VFID is still held back on the interface's subnet, a bound
// target connected, a subsystem whose connect fails, a portal whose
// discovery fails. Each fact must show in show servers, show targets and
// stats, every JSON document must match its schema, the counters must
// equal what kiv-sim's and kiv-nvme-sim's logs count, and the metrics
// file must parse and agree with kivadm stats --json.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/orla_paths.h"
#include "tests/e2e/sandbox.h"

using namespace std::chrono_literals;
using sandbox::Daemon;
using sandbox::Lab;

namespace {

const std::string SIM_CONFIG =
    "[server primary]\naddress = 192.168.60.1\nport = 3205\nvfid = 0x10\n"
    "heartbeat_interval = 1000\nheartbeat_period = 300\nheartbeat = off\nesi_interval = 500\n"
    // Heard twice only: a third heartbeat would move the interface over.
    "[server backup]\naddress = 192.168.60.3\nport = 3205\nvfid = 0x10\n"
    "heartbeat_interval = 60000\nheartbeat = off\n"
    "[server held]\naddress = 192.168.60.4\nport = 3205\nvfid = 0x30\n"
    "heartbeat_interval = 60000\nheartbeat = off\n"
    "[target disk1]\nnqn = nqn.2014-08.org.example:disk1\nservers = primary\n"
    "portal = 192.168.60.1:4420\n"
    // No discovery controller answers there.
    "[target disk2]\nnqn = nqn.2014-08.org.example:disk2\nservers = primary\n"
    "portal = 192.168.60.9:4420\n";

const std::string NVME_CONFIG =
    "fail_connect = nqn.2014-08.org.example:broken\n"
    "[portal 192.168.60.1]\n"
    "subsystem = nqn.2014-08.org.example:disk1\n"
    "subsystem = nqn.2014-08.org.example:broken\n";

const std::string METRICS = "/tmp/metrics/kiv.prom";

std::string adm(const std::string &args)
{
    std::string out;
    sandbox::sh(sandbox::bin_dir() + "/kivadm " + args, &out);
    return out;
}

int check(const std::string &args, std::string *out)
{
    return sandbox::sh("/usr/bin/python3 " KIV_SOURCE_DIR "/tests/e2e/view_check.py " + args + " 2>&1", out);
}

// The view's JSON document, checked against its schema.
std::string valid_json(const std::string &args, const std::string &schema)
{
    const std::string path = "/tmp/view.json";
    EXPECT_EQ(sandbox::sh(sandbox::bin_dir() + "/kivadm " + args + " >" + path), 0) << args;
    std::string out;
    int rc = check("schema " KIV_SOURCE_DIR "/docs/" + schema + " " + path, &out);
    if (rc == 77)
        ADD_FAILURE() << "cannot validate: " << out;
    else
        EXPECT_EQ(rc, 0) << args << ": " << out << "\n" << sandbox::read_file(path);
    return sandbox::read_file(path);
}

class ViewE2E : public testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::active())
            GTEST_SKIP() << "needs root: runs in its own namespaces";
        if (sandbox::sh("/usr/bin/python3 -c 'import jsonschema, prometheus_client' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-jsonschema or python3-prometheus-client not installed";
        sandbox::LabOptions o;
        o.far_more_ips = {"192.168.60.3", "192.168.60.4"};
        o.sim_config = SIM_CONFIG;
        o.nvme_config = NVME_CONFIG;
        ASSERT_TRUE(lab_.start(o)) << lab_.error();
        mkdir("/tmp/metrics", 0755);
        ASSERT_TRUE(sandbox::write_file(orla_paths::CONFIG_FILE,
                                        "metrics_file=" + METRICS + "\nmetrics_interval=1\n"));
        ASSERT_TRUE(d_.start_ready()) << d_.err();
        // Heartbeats start once the daemon listens, so it hears each one.
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(lab_.ctl("heartbeat primary resume").substr(0, 2), "ok");
    }
    void TearDown() override
    {
        if (sandbox::active())
            unlink(orla_paths::CONFIG_FILE);
    }

    Lab lab_;
    Daemon d_;
};

TEST_F(ViewE2E, ServersTargetsAndCountersMatchTheLab)
{
    // The fabric is known once the primary's fourth heartbeat is in.
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(sandbox::sh(sandbox::bin_dir() + "/kivadm enable rdma0"), 0);
    ASSERT_TRUE(sandbox::wait_until(
        [] {
            std::string t = adm("show targets --json");
            return t.find("\"state\":\"live\"") != std::string::npos &&
                   t.find("\"status\":\"failed\"") != std::string::npos &&
                   t.find("connect failed with status") != std::string::npos;
        },
        20s))
        << adm("show targets") << d_.err();
    for (const char *server : {"backup", "held"})
        for (int i = 0; i < 2; ++i)
            ASSERT_EQ(lab_.ctl(std::string("heartbeat ") + server + " once").substr(0, 2), "ok");
    ASSERT_EQ(lab_.ctl("scn primary 0x4").substr(0, 2), "ok");
    ASSERT_TRUE(sandbox::wait_until([&] { return !lab_.pdus("scn_rsp").empty() && !lab_.pdus("esi_rsp").empty(); }))
        << d_.err();
    // Quiet from here on: what the logs count is what the daemon heard.
    ASSERT_EQ(lab_.ctl("heartbeat primary pause").substr(0, 2), "ok");
    ASSERT_EQ(lab_.ctl("esi primary pause").substr(0, 2), "ok");
    std::this_thread::sleep_for(1s);

    std::string servers = valid_json("show servers --json", "kivadm-servers.schema.json");
    for (const char *member :
         {R"({"address":"192.168.60.1","tcp_port":3205,"vfid":16,"in_fabric":true,"heartbeat_interval_ms":1000,)",
          R"("backup_count":1,"backups":[{"address":"192.168.60.3","tcp_port":3205}]})",
          R"({"address":"192.168.60.3","tcp_port":3205,"vfid":16,"in_fabric":true,"heartbeat_interval_ms":60000,)",
          R"({"address":"192.168.60.4","tcp_port":3205,"vfid":48,"in_fabric":false,)",
          R"("held_back_vfids":[{"vfid":48,"heartbeats":2}])",
          R"({"name":"rdma0","subnet":"192.168.60.0/24","server":{"address":"192.168.60.1","tcp_port":3205,)"
          R"("registered":true},"vfid":16,"servers":[)"
          R"({"address":"192.168.60.1","tcp_port":3205,"vfid":16,"role":"current"},)"
          R"({"address":"192.168.60.3","tcp_port":3205,"vfid":16,"role":"backup"},)"
          R"({"address":"192.168.60.4","tcp_port":3205,"vfid":48,"role":"heard"}]})",
          R"("truncated":false)"})
        EXPECT_NE(servers.find(member), std::string::npos) << member << "\n" << servers;
    std::string text = adm("show servers");
    for (const char *line : {"KIV servers heard: 3\n", "\t0x30 (2 heartbeats heard)\n",
                             "Interface: rdma0 (subnet 192.168.60.0/24)\n",
                             "\t\t192.168.60.3 port 3205 VFID 0x10: backup candidate\n",
                             "\t\t192.168.60.1 port 3205 VFID 0x10: current\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    std::string targets = valid_json("show targets --json", "kivadm-targets.schema.json");
    for (const char *member :
         {R"({"name":"rdma0","address":"192.168.60.2","state":"DT_RECEIVED","targets":[)",
          R"({"name":"nqn.2014-08.org.example:disk1","portal":{"traddr":"192.168.60.1","trsvcid":4420},)"
          R"("discovery":{"status":"ok",)",
          R"({"nqn":"nqn.2014-08.org.example:disk1","traddr":"192.168.60.1","trsvcid":"4420",)"
          R"("controller":{"name":"nvme0","state":"live"},"reason":null,"connect_error":null})",
          R"({"nqn":"nqn.2014-08.org.example:broken","traddr":"192.168.60.1","trsvcid":"4420",)"
          R"("controller":null,"reason":"connect failed with status )",
          R"({"name":"nqn.2014-08.org.example:disk2","portal":{"traddr":"192.168.60.9","trsvcid":4420},)"
          R"("discovery":{"status":"failed",)"})
        EXPECT_NE(targets.find(member), std::string::npos) << member << "\n" << targets;
    text = adm("show targets");
    for (const char *line : {"Interface: rdma0 (192.168.60.2) DT_RECEIVED\n",
                             "\t\tSubsystem: nqn.2014-08.org.example:disk1 at 192.168.60.1:4420\n"
                             "\t\t\tController: nvme0 live\n",
                             "\t\tPortal: 192.168.60.9 port 4420\n\t\tDiscovery: failed at "})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(Lab::controllers().size(), 1u);

    // The counters against the logs; a PDU still on its way is waited for.
    std::string why;
    EXPECT_TRUE(sandbox::wait_until(
        [&] {
            valid_json("stats --json", "kivadm-stats.schema.json");
            return check("counters /tmp/view.json /tmp/lab/sim.jsonl /tmp/lab/nvme.jsonl", &why) == 0;
        },
        5s))
        << why << sandbox::read_file("/tmp/view.json");
    std::string stats = sandbox::read_file("/tmp/view.json");
    for (const char *member : {R"("scns":1,)", R"("failovers":0,)", R"("malformed":0})"})
        EXPECT_NE(stats.find(member), std::string::npos) << member << "\n" << stats;
    EXPECT_EQ(stats.find(R"("esis":{"answered":0,)"), std::string::npos) << stats;
    text = adm("stats");
    EXPECT_NE(text.find("SCNs received: 1\n"), std::string::npos) << text;

    // The metrics file is rewritten every second: it and the stats of the
    // same second agree.
    EXPECT_TRUE(sandbox::wait_until(
        [&] {
            sandbox::sh(sandbox::bin_dir() + "/kivadm stats --json >/tmp/view.json");
            return check("metrics " + METRICS + " /tmp/view.json", &why) == 0;
        },
        5s))
        << why << sandbox::read_file(METRICS);
    std::string metrics = sandbox::read_file(METRICS);
    EXPECT_NE(metrics.find("kiv_interface_ready{interface=\"rdma0\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("kiv_interface_state{interface=\"rdma0\",state=\"DT_RECEIVED\"} 1\n"),
              std::string::npos)
        << metrics;

    ASSERT_EQ(sandbox::sh(sandbox::bin_dir() + "/kivadm shutdown"), 0);
    sandbox::expect_clean_exit(d_);
}

// Before any interface: the views answer with empty lists, and a status
// query sent right behind a view that waits for the packet process still
// gets the status report, in order.
TEST_F(ViewE2E, EmptyViewsAndQueriesInOrder)
{
    std::string targets = valid_json("show targets --json", "kivadm-targets.schema.json");
    EXPECT_EQ(targets, "{\"schema_version\":1,\"interfaces\":[],\"truncated\":false}\n");
    EXPECT_EQ(adm("show targets"), "No interfaces in list.\n");
    valid_json("show servers --json", "kivadm-servers.schema.json");
    std::string out;
    ASSERT_EQ(sandbox::sh("(" + sandbox::bin_dir() + "/kivadm stats --json >/tmp/a.json & " + sandbox::bin_dir() +
                              "/kivadm query >/tmp/b.txt; wait) && cat /tmp/a.json /tmp/b.txt",
                          &out),
              0);
    EXPECT_EQ(out.substr(0, 20), "{\"schema_version\":1,") << out;
    EXPECT_NE(out.find("\n No interfaces in list.\n"), std::string::npos) << out;
    ASSERT_EQ(sandbox::sh(sandbox::bin_dir() + "/kivadm shutdown"), 0);
    sandbox::expect_clean_exit(d_);
}

}  // namespace

int main(int argc, char **argv) { return sandbox::run_tests(argc, argv); }
