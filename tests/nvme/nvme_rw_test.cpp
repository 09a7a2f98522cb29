// Reading discovery log pages from binary fixtures, keeping a portal's
// records, and the rescan comparison.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "core/orla_io.h"
#include "tests/nvme/nvme_test_util.h"

using namespace nvmetest;

namespace {

std::vector<std::string> kept(const nvme_interface *p)
{
    std::vector<std::string> out;
    for (const disc_log_entry *e = p->logs; e; e = e->next) {
        char nqn[257];
        disc_field_text(e->subnqn, 256, nqn, sizeof nqn);
        out.emplace_back(nqn);
    }
    return out;
}

class DiscoveryLog : public ::testing::Test {
protected:
    // Reads `bytes` as the tool's output file for the portal 192.0.2.7.
    int read(const std::string &bytes, bool rescan = false)
    {
        std::string path = dir / "page";
        write_file(path, bytes);
        unique_fd fd(open(path.c_str(), O_RDONLY));
        return rescan ? rescan_read_nvme_discovery_logs(portal, fd.get()) : read_nvme_discovery_logs(portal, fd.get());
    }
    scratch_dir dir;
    target_rec target {"nqn.target"};
    nvme_interface *portal = target.portal("192.0.2.7");
};

const char HERE[] = "192.0.2.7";

TEST_F(DiscoveryLog, KeepsThePortalsRecordsFromBinaryPages)
{
    struct {
        const char *what;
        std::string page;
        int result;
        std::vector<std::string> kept;
    } cases[] = {
        {"two records here, one elsewhere",
         make_page({{"nqn.a", HERE}, {"nqn.far", "192.0.2.99"}, {"nqn.b", HERE, "4421"}}), 0, {"nqn.a", "nqn.b"}},
        {"numrec 0 empties what an earlier discovery kept", make_page({}), 0, {}},
        {"traddr padded with spaces matches; a longer address does not",
         make_page({{"nqn.a", "192.0.2.7   "}, {"nqn.b", "192.0.2.70"}}), 0, {"nqn.a"}},
        {"only NVM subsystems over RDMA: not the controller's own discovery subsystem, a referral or TCP",
         make_page({{"nqn.2014-08.org.nvmexpress.discovery", HERE, "4420", 3},
                     {"nqn.a", HERE},
                     {"nqn.2014-08.org.nvmexpress.discovery", HERE, "8009", 1},
                     {"nqn.a", HERE, "4420", 2, 3}}),
         0, {"nqn.a"}},
        // A page with fewer records than its header counts was cut short:
        // its part would make the rest look gone to a rescan.
        {"numrec larger than the file: refused", make_page({{"nqn.a", HERE}}, 1000000000000ULL), -1, {"nqn.old"}},
        {"numrec near 2^64 does not size an allocation", make_page({{"nqn.a", HERE}}, UINT64_MAX - 1), -1,
         {"nqn.old"}},
        {"a record cut short: refused", make_page({{"nqn.a", HERE}, {"nqn.b", HERE}}).substr(0, 2048 + 600), -1,
         {"nqn.old"}},
        {"header cut short: refused, earlier records stay", make_page({{"nqn.x", HERE}}).substr(0, 1000), -1,
         {"nqn.old"}},
        {"empty file: refused", "", -1, {"nqn.old"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(read(make_page({{"nqn.old", HERE}})), 0);
        EXPECT_EQ(read(c.page), c.result);
        EXPECT_EQ(kept(portal), c.kept);
        EXPECT_EQ(portal->log_count, c.kept.size());
    }
}

TEST_F(DiscoveryLog, HostileSubsystemNamesAreKeptAsBytesOnly)
{
    // The reader keeps what the page says (the connect refuses it); the
    // 256-byte field without a terminator must not run into the next one.
    std::string full(256, 'n');
    full.replace(0, 4, "nqn.");
    ASSERT_EQ(read(make_page({{full, HERE}, {"nqn.$(touch /tmp/pwned)", HERE}})), 0);
    ASSERT_EQ(portal->log_count, 2u);
    EXPECT_EQ(kept(portal)[0], full);
    EXPECT_EQ(memcmp(portal->logs->subnqn, full.data(), 256), 0);
}

TEST(DiscoveryText, SpaceStripAndPrintNames)
{
    EXPECT_EQ(space_strip_len(8, "ab  \0\0\0\0"), 2u);
    EXPECT_EQ(space_strip_len(4, "abcd"), 4u);
    EXPECT_EQ(space_strip_len(4, "    "), 0u);
    EXPECT_STREQ(trtype_str(1), "rdma");
    EXPECT_STREQ(trtype_str(254), "loop");
    EXPECT_STREQ(trtype_str(9), "unrecognized");
    EXPECT_STREQ(adrfam_str(2), "ipv6");
    EXPECT_STREQ(adrfam_str(4), "fibre-channel");
    EXPECT_STREQ(adrfam_str(5), "unrecognized");
}

TEST_F(DiscoveryLog, RescanMarksKeptRecordsByName)
{
    struct {
        const char *what;
        std::vector<std::string> before, fresh;
        std::vector<std::string> after;   // kept list after the comparison
        std::string marks;                // per kept record: e(xists), a(dd), g(one)
    } cases[] = {
        {"one dropped, one added", {"nqn.a", "nqn.b"}, {"nqn.b", "nqn.c"}, {"nqn.a", "nqn.b", "nqn.c"}, "gea"},
        {"nothing kept: every fresh record is new", {}, {"nqn.a", "nqn.b"}, {"nqn.a", "nqn.b"}, "aa"},
        // A subsystem listed twice (two service ids) is still offered by
        // both records: one taken for gone would have its controller
        // disconnected by a rescan of an unchanged page.
        {"two kept with one name, listed once", {"nqn.a", "nqn.a"}, {"nqn.a"}, {"nqn.a", "nqn.a"}, "ee"},
        {"two kept with one name, page unchanged", {"nqn.a", "nqn.a", "nqn.b"}, {"nqn.a", "nqn.a", "nqn.b"},
         {"nqn.a", "nqn.a", "nqn.b"}, "eee"},
        {"a new name twice is appended twice", {"nqn.a"}, {"nqn.a", "nqn.n", "nqn.n"}, {"nqn.a", "nqn.n", "nqn.n"},
         "eaa"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<page_rec> before, fresh;
        for (const auto &n : c.before)
            before.push_back({n, HERE});
        for (const auto &n : c.fresh)
            fresh.push_back({n, HERE});
        ASSERT_EQ(read(make_page(before)), 0);
        ASSERT_EQ(read(make_page(fresh), true), 0);
        EXPECT_EQ(kept(portal), c.after);
        EXPECT_EQ(portal->log_count, c.after.size());
        std::string marks;
        for (const disc_log_entry *e = portal->logs; e; e = e->next)
            marks += e->rescan_exist ? 'e' : e->rescan_add ? 'a' : 'g';
        EXPECT_EQ(marks, c.marks);
    }
}

TEST_F(DiscoveryLog, OperatorPrintout)
{
    // A remote controller's texts reach the terminal without control bytes.
    std::string page = make_page({{"nqn.a", HERE, "4420"}, {"nqn.b\n\x1b[2J", HERE, "4421"}});
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    tarn_print_discovery_log(out, reinterpret_cast<const disc_log_record *>(page.data() + 1024), 2);
    fclose(out);
    std::string text(buf, len);
    free(buf);
    EXPECT_EQ(text, "\nEntry(2): trtype  adrfam  trsvcid   traddr   port  cntrlr   subnqn \n" + std::string(93, '-') +
                        "\n    0 :    rdma   ipv4   4420   192.0.2.7  1   65535   nqn.a\n"
                        "    1 :    rdma   ipv4   4421   192.0.2.7  2   65535   nqn.b??[2J\n" +
                        std::string(27, ' ') + std::string(32, '-') + std::string(35, ' ') + "\n");
}

}  // namespace
