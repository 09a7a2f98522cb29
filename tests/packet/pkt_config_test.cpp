// The packet process's settings and the disabled-interface list, on files
// in a scratch directory of the test's own.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "packet/pkt_config.h"

namespace {

class ConfigFiles : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "pktconf.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        dir_ = std::string(cwd) + "/" + tmpl;
        conf_ = dir_ + "/kiv.conf";
        temp_ = dir_ + "/kiv_temp.conf";
        pkt_conf = pkt_settings {};
    }
    void TearDown() override
    {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // A small private tmpfs on `dir` (root only), gone with the fixture.
    bool mount_tmpfs(const std::string &dir, const char *size)
    {
        const std::string opts = std::string("size=") + size + ",mode=0755";
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0)
            return false;
        mounts_.push_back(dir);
        return true;
    }

    void write(const std::string &text) const { std::ofstream(conf_, std::ios::trunc) << text; }
    std::string contents() const
    {
        std::ifstream f(conf_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    int status(const char *ifname) const { return pkt_disable_status_in(conf_.c_str(), ifname); }
    int add(const char *ifname) const
    {
        return pkt_disable_list_add_in(conf_.c_str(), temp_.c_str(), ifname);
    }
    int del(const char *ifname) const
    {
        return pkt_disable_list_del_in(conf_.c_str(), temp_.c_str(), ifname);
    }

    std::string dir_, conf_, temp_;
    std::vector<std::string> mounts_;
};

struct settings_case {
    const char *text;
    int esi_interval, esi_timeout_counter, scn_port, esi_port, auto_reg_mode;
};

TEST_F(ConfigFiles, SettingsFollowEveryKeyAndRule)
{
    const settings_case cases[] = {
        {"", 15, 2, 0, 0, 0},
        {"esi_interval=4\n", 15, 2, 0, 0, 0},
        {"esi_interval=5\n", 5, 2, 0, 0, 0},
        {"esi_interval=60\nesi_interval=61\n", 15, 2, 0, 0, 0},
        {"esi_interval= 30 seconds\n", 30, 2, 0, 0, 0},
        {"esi_interval_x=7\n", 7, 2, 0, 0, 0},  // keys match over their own length
        {" esi_interval=7\n", 15, 2, 0, 0, 0},  // leading blanks are not skipped
        {"#esi_interval=7\n", 15, 2, 0, 0, 0},
        {"esi_interval 7\n", 15, 2, 0, 0, 0},
        {"esi_interval=99999999999999999999\n", 15, 2, 0, 0, 0},
        {"esi_timeout_counter=1\n", 15, 2, 0, 0, 0},
        {"esi_timeout_counter=5\n", 15, 5, 0, 0, 0},
        {"esi_timeout_counter=6\n", 15, 2, 0, 0, 0},
        {"scn_port=5000\nesi_port=5001\n", 15, 2, 5000, 5001, 0},
        {"registration_mode= auto \n", 15, 2, 0, 0, 1},
        {"registration_mode=Auto\n", 15, 2, 0, 0, 0},
        {"registration_mode=auto\nregistration_mode=manual\n", 15, 2, 0, 0, 0},
        {"registration_mode=auto\nregistration_mode=other\n", 15, 2, 0, 0, 1},
        {"registration_mode=automatic", 15, 2, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        pkt_conf = pkt_settings {};
        pkt_read_config_file(conf_.c_str());
        EXPECT_EQ(pkt_conf.esi_interval, c.esi_interval);
        EXPECT_EQ(pkt_conf.esi_timeout_counter, c.esi_timeout_counter);
        EXPECT_EQ(pkt_conf.scn_port, c.scn_port);
        EXPECT_EQ(pkt_conf.esi_port, c.esi_port);
        EXPECT_EQ(pkt_conf.auto_reg_mode, c.auto_reg_mode);
    }
}

TEST_F(ConfigFiles, MissingFileKeepsDefaults)
{
    pkt_conf.esi_interval = 33;
    pkt_read_config_file(conf_.c_str());
    EXPECT_EQ(pkt_conf.esi_interval, 33);
    EXPECT_EQ(status("eth1"), -1);
    EXPECT_EQ(del("eth1"), -1);
}

TEST_F(ConfigFiles, OnlyTheExactLineDisables)
{
    struct {
        const char *text;
        int want;
    } cases[] = {
        {"disabled_interface=eth1\n", 1},
        {"esi_interval=5\ndisabled_interface=eth1\nscn_port=0\n", 1},
        {"disabled_interface=eth1", 0},  // last line without its line feed
        {"disabled_interface=eth1 \n", 0},
        {"disabled_interface=eth10\n", 0},
        {"#disabled_interface=eth1\n", 0},
        {" disabled_interface=eth1\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        EXPECT_EQ(status("eth1"), c.want);
    }
}

TEST_F(ConfigFiles, AddingListsOnceOnALineOfItsOwn)
{
    write("esi_interval=5\n");
    ASSERT_EQ(add("eth1"), 0);
    ASSERT_EQ(add("eth1"), 0);
    EXPECT_EQ(contents(), "esi_interval=5\ndisabled_interface=eth1\n");

    // The administrator's last line lacks its line feed: the new line must
    // still be a line of its own, or it would list nothing.
    write("registration_mode=auto");
    ASSERT_EQ(add("eth2"), 0);
    EXPECT_EQ(contents(), "registration_mode=auto\ndisabled_interface=eth2\n");
    EXPECT_EQ(status("eth2"), 1);

    unlink(conf_.c_str());
    ASSERT_EQ(add("eth3"), 0);
    EXPECT_EQ(contents(), "disabled_interface=eth3\n");

    for (const char *bad : {"", "0123456789abcdef", "eth\n1"})
        EXPECT_EQ(add(bad), -1) << bad;
    EXPECT_EQ(contents(), "disabled_interface=eth3\n");
}

TEST_F(ConfigFiles, RemovalKeepsEverythingElseAndTheFileMode)
{
    const std::string before = "# kept\n#disabled_interface=eth1\nesi_interval=5\n"
                               "disabled_interface=eth1\ndisabled_interface=eth10\n"
                               "disabled_interface=eth1\nregistration_mode=auto";
    write(before);
    ASSERT_EQ(chmod(conf_.c_str(), 0640), 0);
    ASSERT_EQ(del("eth1"), 0);
    EXPECT_EQ(contents(), "# kept\n#disabled_interface=eth1\nesi_interval=5\n"
                          "disabled_interface=eth10\nregistration_mode=auto");
    EXPECT_EQ(status("eth1"), 0);
    EXPECT_EQ(status("eth10"), 1);
    struct stat st {};
    ASSERT_EQ(stat(conf_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(access(temp_.c_str(), F_OK), 0);

    // Not listed: the file is not rewritten at all.
    ASSERT_EQ(stat(conf_.c_str(), &st), 0);
    ino_t inode = st.st_ino;
    ASSERT_EQ(del("eth1"), 0);
    ASSERT_EQ(stat(conf_.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
}

// The list is kept by whole lines, whatever else the file holds: a NUL byte
// in a line once cut the rest of that line (its line feed included) from
// the rewritten file, joining it to the next line, and the tail of a line
// longer than 255 characters passed for a line of the list, so a removal
// cut it out of the middle of that line.
TEST_F(ConfigFiles, RewritesKeepLinesWithNulBytesAndLongLinesWhole)
{
    const std::string nul_line("opaque=a\0b\n", 11);
    const std::string long_comment = "#" + std::string(254, 'x') + "disabled_interface=eth1\n";
    const std::string before = nul_line + long_comment + "esi_interval=30\ndisabled_interface=eth1\n";
    write(before);
    EXPECT_EQ(status("eth1"), 1);
    ASSERT_EQ(add("eth2"), 0);
    EXPECT_EQ(contents(), before + "disabled_interface=eth2\n");
    ASSERT_EQ(del("eth1"), 0);
    EXPECT_EQ(contents(), nul_line + long_comment + "esi_interval=30\ndisabled_interface=eth2\n");
    EXPECT_EQ(status("eth1"), 0);  // the long comment lists nothing
}

// A full disk: the new copy cannot be written whole, so the original must
// stay as it was and no partial copy may be left behind.
TEST_F(ConfigFiles, FullDiskLeavesTheOriginalUntouched)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private tmpfs";
    ASSERT_TRUE(mount_tmpfs(dir_, "12k"));
    std::string big(200 * 40, '#');
    for (size_t i = 39; i < big.size(); i += 40)
        big[i] = '\n';
    const std::string before = big + "disabled_interface=eth1\n";
    write(before);
    ASSERT_EQ(contents(), before) << "the original must fit";
    EXPECT_EQ(del("eth1"), -1);
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(add("eth2"), -1);
    EXPECT_EQ(contents(), before);
    EXPECT_NE(access(temp_.c_str(), F_OK), 0);
}

// Administrators keep the file in a managed place and link it here. A
// rewrite goes to the file the links lead to and leaves every link as it
// was: replacing the link with a plain file cut the daemon's list off from
// the managed file. As root the managed place is a file system of its own,
// where a copy made beside the link could not be renamed into place.
TEST_F(ConfigFiles, LinkedFileIsRewrittenWhereItLies)
{
    const std::string managed = dir_ + "/managed";
    const std::string file = managed + "/kiv.conf";
    const std::string hop = dir_ + "/hop.conf";
    ASSERT_EQ(mkdir(managed.c_str(), 0755), 0);
    if (geteuid() == 0) {
        ASSERT_TRUE(mount_tmpfs(managed, "64k"));
    }
    ASSERT_EQ(chmod(managed.c_str(), 0755), 0);
    using links = std::vector<std::pair<std::string, std::string>>;  // link, what it holds
    // A fresh file (or none) behind a fresh chain of links.
    auto lay = [&](const links &chain, bool file_exists) {
        for (const std::string &p : {file, conf_, hop})
            unlink(p.c_str());
        if (file_exists) {
            std::ofstream(file) << "esi_interval=5\ndisabled_interface=eth1\n";
            ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        }
        for (const auto &[link, to] : chain)
            ASSERT_EQ(symlink(to.c_str(), link.c_str()), 0);
    };
    auto file_text = [&] {
        std::ifstream in(file);
        std::stringstream got;
        got << in.rdbuf();
        return got.str();
    };
    auto expect_links = [](const links &chain) {
        for (const auto &[link, to] : chain) {
            std::error_code ec;
            EXPECT_EQ(std::filesystem::read_symlink(link, ec), to) << link;
        }
    };
    // No copy is left behind, here or there.
    auto expect_no_copies = [&] {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(managed))
            names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string> {"kiv.conf"});
        EXPECT_NE(access(temp_.c_str(), F_OK), 0);
    };

    const struct {
        const char *shape;
        links chain;
        bool file_exists;
    } cases[] = {
        {"absolute", {{conf_, file}}, true},
        {"relative", {{conf_, "managed/kiv.conf"}}, true},
        {"chain", {{conf_, "hop.conf"}, {hop, file}}, true},
        {"dangling: the file is made", {{conf_, "managed/kiv.conf"}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shape);
        lay(c.chain, c.file_exists);
        ASSERT_EQ(add("eth2"), 0);
        ASSERT_EQ(del("eth1"), 0);
        EXPECT_EQ(file_text(), c.file_exists ? "esi_interval=5\ndisabled_interface=eth2\n"
                                             : "disabled_interface=eth2\n");
        EXPECT_EQ(status("eth2"), 1);
        expect_links(c.chain);
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.file_exists ? 0640u : 0644u);
        expect_no_copies();
    }

    // Links the daemon must not follow: nothing is written anywhere. The
    // daemon writes with its own rights, so a chain someone else could
    // have laid or redirected is refused.
    const links loop = {{conf_, "hop.conf"}, {hop, "kiv.conf"}};
    const links plain = {{conf_, file}};
    const struct {
        const char *why;
        const links &chain;
        std::function<int()> spoil;  // 0 when done, 77 when it needs root
    } refused[] = {
        {"a loop", loop, [] { return 0; }},
        {"a directory others may write to", plain,
         [&] { return chmod(managed.c_str(), 0775); }},
        {"another user's link", plain,
         [&] { return geteuid() != 0 ? 77 : lchown(conf_.c_str(), 65534, 65534); }},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.why);
        lay(r.chain, true);
        int spoiled = r.spoil();
        if (spoiled == 77)
            continue;
        ASSERT_EQ(spoiled, 0);
        EXPECT_EQ(add("eth3"), -1);
        EXPECT_EQ(file_text(), "esi_interval=5\ndisabled_interface=eth1\n");
        expect_links(r.chain);
        expect_no_copies();
        ASSERT_EQ(chmod(managed.c_str(), 0755), 0);
    }
}

}  // namespace
