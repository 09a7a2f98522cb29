// Helpers for the NVMe layer's tests: discovery log pages written byte by
// byte from the page format, a stand-in runner for the NVMe tool that keeps
// a controller tree of its own, and interface and target records.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nvme/nvme_iface.h"
#include "nvme/nvme_session.h"
#include "state/orla_state.h"
#include "tests/tools/tool_test_util.h"

namespace nvmetest {

using tooltest::read_file;
using tooltest::scratch_dir;
using tooltest::write_file;

struct page_rec {
    std::string subnqn;  // raw bytes, at most 256
    std::string traddr;  // space padded to 256
    std::string trsvcid = "4420";
    uint8_t subtype = 2;  // 1 referral, 2 NVM subsystem, 3 current discovery subsystem
    uint8_t trtype = 1;   // 1 rdma, 3 tcp
};

inline void put_le(std::string &b, size_t off, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        b[off + i] = static_cast<char>(v >> (8 * i));
}

// A discovery log page: a 1024-byte header whose bytes 8-15 hold numrec
// (little-endian), then one 1024-byte record per entry: trtype at 0,
// adrfam at 1, subtype at 2, portid at 4, trsvcid at 32 (32 bytes, space
// padded), subnqn at 256 (256 bytes) and traddr at 512 (256 bytes, space
// padded).
inline std::string make_page(const std::vector<page_rec> &recs, std::optional<uint64_t> numrec = {})
{
    std::string b((recs.size() + 1) * 1024, '\0');
    put_le(b, 8, numrec.value_or(recs.size()), 8);
    for (size_t i = 0; i < recs.size(); ++i) {
        size_t r = (i + 1) * 1024;
        b[r + 0] = static_cast<char>(recs[i].trtype);
        b[r + 1] = 1;  // ipv4
        b[r + 2] = static_cast<char>(recs[i].subtype);
        put_le(b, r + 4, i + 1, 2);
        put_le(b, r + 6, 0xffff, 2);
        b.replace(r + 32, 32, std::string(32, ' '));
        b.replace(r + 32, recs[i].trsvcid.size(), recs[i].trsvcid);
        b.replace(r + 256, std::min<size_t>(256, recs[i].subnqn.size()), recs[i].subnqn.substr(0, 256));
        b.replace(r + 512, 256, std::string(256, ' '));
        b.replace(r + 512, recs[i].traddr.size(), recs[i].traddr);
    }
    return b;
}

// Plays the NVMe tool: remembers every argument vector, writes `page` where
// a discovery is told to, and makes and removes controllers in `ctl` the
// way the kernel shows them. Safe to call from connect threads.
struct fake_tool {
    std::mutex m;
    std::vector<std::vector<std::string>> calls;
    std::string page;
    std::map<std::string, std::string> page_for;  // by host address (-w): a page of its own
    int discover_status = 0;
    std::string ctl;
    int connect_status = 0;
    std::string hang;  // a program that hangs, for runners that need one
    int delay_us = 0;  // how long each discovery and connect takes
    // Runs after each disconnect: another actor changing the tree.
    std::function<void()> after_disconnect;

    std::vector<std::vector<std::string>> take()
    {
        std::lock_guard<std::mutex> g(m);
        auto out = calls;
        calls.clear();
        return out;
    }
    std::vector<std::vector<std::string>> of(const std::string &verb)
    {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::vector<std::string>> out;
        for (const auto &c : calls)
            if (!c.empty() && c[0] == verb)
                out.push_back(c);
        return out;
    }
};
extern fake_tool *fake;
int fake_run(const char *const *argv, int timeout_ms);

// Writes a controller nvme<n> into a tree.
void add_ctrl(const std::string &ctl, int n, const std::string &subnqn, const std::string &traddr,
              const std::string &host, const std::string &trsvcid = "4420", const std::string &transport = "rdma",
              const std::string &hostnqn = "");
// Controllers of a tree as "nqn traddr host" lines, by number.
std::vector<std::string> ctrl_lines(const std::string &ctl);

struct iface_rec {
    state_iface rec {};
    iface_rec(const char *name, const char *ip, const char *nqn)
    {
        snprintf(rec.ifname, sizeof rec.ifname, "%s", name);
        snprintf(rec.ip, sizeof rec.ip, "%s", ip);
        snprintf(rec.port_nqn, sizeof rec.port_nqn, "%s", nqn);
        rec.magic = IFACE_MAGIC;
    }
};

struct target_rec {
    state_target rec {};
    target_rec(const char *name, unsigned io_queue_size = 0)
    {
        snprintf(rec.name, sizeof rec.name, "%s", name);
        rec.io_queue_size = io_queue_size;
    }
    ~target_rec()
    {
        nvme_connect_threads_wait();
        nvme_interface_delete_all(&rec);
    }
    nvme_interface *portal(const char *traddr, uint32_t port = 4420)
    {
        nvme_interface *p = nvme_interface_add(&rec);
        snprintf(p->traddr, sizeof p->traddr, "%s", traddr);
        p->port = port;
        return p;
    }
};

// Points the NVMe layer at a scratch tree and the stand-in runner.
class nvme_scratch {
public:
    nvme_scratch()
    {
        mkdir((dir / "ctl").c_str(), 0755);
        ctl = dir / "ctl";
        disc = dir / "disc";
        nvme_cfg.tool = "nvme";
        nvme_cfg.sysfs_ctl = ctl.c_str();
        nvme_cfg.disc_dir = disc.c_str();
        nvme_cfg.timeout_ms = 10000;
        nvme_cfg.run = fake_run;
        tool.ctl = ctl;
        fake = &tool;
    }
    ~nvme_scratch()
    {
        nvme_connect_threads_wait();
        fake = nullptr;
        nvme_env_reset();
    }
    scratch_dir dir;
    std::string ctl, disc;
    fake_tool tool;
};

}  // namespace nvmetest
