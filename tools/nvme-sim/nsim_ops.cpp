/*
 * Simulates NVMe-over-Fabrics host operations on a directory tree that stands in for sysfs.
 * nsim_build_log_page encodes a portal's records as a binary discovery log page, usually after
 * nsim_portal_for_host has dropped records zoned away from the caller. Connecting creates an nvmeN
 * directory of one-line files that nsim_list reads back, nsim_disconnect removes and
 * nsim_list_subsys_text formats. nsim_connect writes whatever hostnqn and hostid its arguments
 * carry; nsim_host_identity fills those in and nsim_host_conflict checks them against existing
 * controllers.
 */
#include "tools/nvme-sim/nsim_ops.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <strings.h>

#include "core/orla_io.h"
#include "tools/common/tool_ini.h"

namespace {

// Offsets of the discovery log page, header and record.
constexpr size_t HDR_GENCTR = 0, HDR_NUMREC = 8, HDR_RECFMT = 16;
// Byte offsets inside each 1024-byte record; the TRSVCID, SUBNQN and TRADDR fields are written 32,
// 256 and 256 bytes wide.
constexpr size_t REC_TRTYPE = 0, REC_ADRFAM = 1, REC_SUBTYPE = 2, REC_TREQ = 3, REC_PORTID = 4, REC_CNTLID = 6,
                 REC_ASQSZ = 8, REC_TRSVCID = 32, REC_SUBNQN = 256, REC_TRADDR = 512, REC_TSAS = 768;
constexpr uint8_t TRTYPE_RDMA = 1, TRTYPE_TCP = 3, ADRFAM_IPV4 = 1, ADRFAM_IPV6 = 2;
// The kernel's host when a call names none: its NQN and ID are made up
// at boot; one fixed pair stands for them here.
constexpr char KERNEL_HOSTNQN[] = "nqn.2014-08.org.nvmexpress:uuid:00000000-0000-0000-0000-000000000000";
constexpr char KERNEL_HOSTID[] = "00000000-0000-0000-0000-00000000d0d0";

// Writes the low `bytes` bytes of v, least significant first; v=0x1234 with bytes=2 gives 34 12.
void put_le(uint8_t *p, uint64_t v, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Fills the field with pad, then copies s over its start, cut to width; no terminator is added, so
// a 256-byte NQN fills its field exactly.
void put_padded(uint8_t *p, size_t width, std::string_view s, char pad)
{
    memset(p, pad, width);
    memcpy(p, s.data(), std::min(width, s.size()));
}

// Controller file names, in the same order as nsim_connect's values array; disconnect and cleanup
// unlink exactly these.
const char *FILES[] = {"address", "subsysnqn", "transport", "hostnqn", "hostid", "state"};

int write_small(const std::string &path, const std::string &text)
{
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || orla_write_full(fd.get(), text.data(), text.size()) != 0)
        return -1;
    return 0;
}

// One read of at most 511 bytes, keeping text up to the first newline. A missing or empty file
// gives an empty string, which nsim_host_identity treats as absent.
std::string read_line(const std::string &path)
{
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return {};
    char buf[512];
    ssize_t n = read(fd.get(), buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    std::string s(buf, static_cast<size_t>(n));
    return s.substr(0, s.find('\n'));
}

std::string address_line(const nsim_connect_args &a)
{
    std::string s = "traddr=" + a.traddr + ",trsvcid=" + a.trsvcid;
    if (!a.host_traddr.empty())
        s += ",host_traddr=" + a.host_traddr;
    return s;
}

}  // namespace

std::vector<uint8_t> nsim_build_log_page(const nsim_portal &portal)
{
    size_t n = portal.records.size();
    // The header takes block 0 and record i takes block i+1, all zero-filled; two records give
    // 3072 bytes.
    std::vector<uint8_t> page((n + 1) * NSIM_PAGE_BLOCK, 0);
    put_le(&page[HDR_GENCTR], 1, 8);
    // A configured numrec of 0 or more replaces the real count, so the header can claim more or
    // fewer records than the page holds.
    put_le(&page[HDR_NUMREC], portal.numrec >= 0 ? static_cast<uint64_t>(portal.numrec) : n, 8);
    put_le(&page[HDR_RECFMT], 0, 2);
    for (size_t i = 0; i < n; ++i) {
        const nsim_record &r = portal.records[i];
        uint8_t *rec = &page[(i + 1) * NSIM_PAGE_BLOCK];
        std::string traddr = r.traddr.empty() ? portal.addr : r.traddr;
        in6_addr a6;
        rec[REC_TRTYPE] = r.trtype == "tcp" ? TRTYPE_TCP : TRTYPE_RDMA;
        // IPv6 only when traddr parses as IPv6; anything else, including host names, is labelled
        // IPv4.
        rec[REC_ADRFAM] = inet_pton(AF_INET6, traddr.c_str(), &a6) == 1 ? ADRFAM_IPV6 : ADRFAM_IPV4;
        rec[REC_SUBTYPE] = static_cast<uint8_t>(r.subtype);
        rec[REC_TREQ] = 0;
        // Port IDs are 1-based positions in the (possibly host-filtered) record list.
        put_le(&rec[REC_PORTID], i + 1, 2);
        put_le(&rec[REC_CNTLID], 0xFFFF, 2);  // dynamic controller
        put_le(&rec[REC_ASQSZ], 32, 2);
        put_padded(&rec[REC_TRSVCID], 32, r.trsvcid, ' ');
        put_padded(&rec[REC_SUBNQN], 256, r.nqn, '\0');
        put_padded(&rec[REC_TRADDR], 256, traddr, ' ');
        rec[REC_TSAS] = 1;      // reliable connected queue pairs
        rec[REC_TSAS + 2] = 1;  // connection management through the RDMA CM
    }
    return page;
}

// Keeps the portal's settings and, in their original order, the records with an empty host list or
// one containing hostnqn.
nsim_portal nsim_portal_for_host(const nsim_portal &portal, const std::string &hostnqn)
{
    nsim_portal p = portal;
    p.records.clear();
    for (const auto &r : portal.records)
        if (r.hosts.empty() || std::find(r.hosts.begin(), r.hosts.end(), hostnqn) != r.hosts.end())
            p.records.push_back(r);
    return p;
}

int nsim_write_file(const std::string &path, const uint8_t *data, size_t len, std::string &err)
{
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || orla_write_full(fd.get(), data, len) != 0) {
        err = path + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

// A missing root gives an empty list. Only names nsim_parse_device accepts are kept, and the
// result is sorted by number because readdir order is unspecified.
std::vector<nsim_ctrl> nsim_list(const std::string &root)
{
    std::vector<nsim_ctrl> out;
    DIR *d = opendir(root.c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        int num;
        if (strncmp(e->d_name, "nvme", 4) != 0 || nsim_parse_device(e->d_name, &num) != 0)
            continue;
        nsim_ctrl c;
        c.num = num;
        std::string dir = root + "/" + e->d_name;
        c.address = read_line(dir + "/address");
        c.subsysnqn = read_line(dir + "/subsysnqn");
        c.transport = read_line(dir + "/transport");
        c.hostnqn = read_line(dir + "/hostnqn");
        c.hostid = read_line(dir + "/hostid");
        out.push_back(std::move(c));
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const nsim_ctrl &a, const nsim_ctrl &b) { return a.num < b.num; });
    return out;
}

int nsim_connect(const std::string &root, const nsim_connect_args &a, bool allow_duplicate, int *num,
                 std::string &err)
{
    std::string addr = address_line(a);
    // Matches only the exact address line and subsystem NQN; host NQN and ID do not count, so the
    // same target is refused even for another host.
    if (!allow_duplicate) {
        for (const auto &c : nsim_list(root)) {
            if (c.address == addr && c.subsysnqn == a.subnqn) {
                err = "already connected as nvme" + std::to_string(c.num);
                return -1;
            }
        }
    }
    // mkdir is the claim: two tools run at once never get the same number.
    for (int n = 0; n < NSIM_MAX_CTRL; ++n) {
        // Numbers are tried from 0 up, so the lowest free one is taken; EEXIST moves on, and any
        // other mkdir error ends the connect.
        std::string dir = root + "/nvme" + std::to_string(n);
        if (mkdir(dir.c_str(), 0755) != 0) {
            if (errno == EEXIST)
                continue;
            err = dir + ": " + strerror(errno);
            return -1;
        }
        // Aligned by index with FILES; state is always "live".
        const std::string values[] = {addr, a.subnqn, a.transport, a.hostnqn, a.hostid, "live"};
        for (size_t i = 0; i < std::size(FILES); ++i) {
            // Written beside and renamed, so a reader never sees half a line.
            std::string tmp = dir + "/." + FILES[i];
            if (write_small(tmp, values[i] + "\n") != 0 || rename(tmp.c_str(), (dir + "/" + FILES[i]).c_str()) != 0) {
                err = dir + ": " + strerror(errno);
                // No half-made controller stays for a reader to find.
                for (const char *f : FILES) {
                    // Removes both final and dot-prefixed temporary names so rmdir finds the
                    // directory empty.
                    unlink((dir + "/" + f).c_str());
                    unlink((dir + "/." + f).c_str());
                }
                rmdir(dir.c_str());
                return -1;
            }
        }
        *num = n;
        return 0;
    }
    // Reached when nvme0 through nvme1023 all exist.
    err = "no free controller number";
    return -1;
}

int nsim_disconnect(const std::string &root, int num, std::string &err)
{
    std::string dir = root + "/nvme" + std::to_string(num);
    struct stat sb;
    // Touches nothing when nvmeN is missing or is not a directory.
    if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        err = "nvme" + std::to_string(num) + ": no such controller";
        return -1;
    }
    // Only our own files go; anything else makes rmdir fail and is reported.
    for (const char *f : FILES)
        unlink((dir + "/" + f).c_str());
    if (rmdir(dir.c_str()) != 0) {
        err = dir + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

// Subsystems are numbered nvme-subsys0, 1, ... in the order their NQN first appears in ctrls; each
// block lists that subsystem's controllers in ctrls order and prints "live" whatever the state
// file says.
std::string nsim_list_subsys_text(const std::vector<nsim_ctrl> &ctrls)
{
    std::vector<std::string> subsystems;
    for (const auto &c : ctrls)
        if (std::find(subsystems.begin(), subsystems.end(), c.subsysnqn) == subsystems.end())
            subsystems.push_back(c.subsysnqn);
    std::string out;
    for (size_t i = 0; i < subsystems.size(); ++i) {
        out += "nvme-subsys" + std::to_string(i) + " - NQN=" + subsystems[i] + "\n\\\n";
        for (const auto &c : ctrls)
            if (c.subsysnqn == subsystems[i])
                out += " +- nvme" + std::to_string(c.num) + " " + c.transport + " " + c.address + " live\n";
    }
    return out;
}

namespace {
// Only the 8-4-4-4-12 layout: 36 characters, dashes at 8, 13, 18 and 23, hex digits of either case
// elsewhere.
bool uuid_text(const std::string &s)
{
    if (s.size() != 36)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    }
    return true;
}
}  // namespace

int nsim_host_identity(const nsim_config &cfg, const std::string &hostnqn, const std::string &hostid,
                       nsim_connect_args *ca, std::string &err)
{
    // An explicit argument wins; otherwise the first line of the file under etc_dir is used, and
    // when that is empty or missing, the fixed default below.
    ca->hostnqn = hostnqn.empty() ? read_line(cfg.etc_dir + "/hostnqn") : hostnqn;
    ca->hostid = hostid.empty() ? read_line(cfg.etc_dir + "/hostid") : hostid;
    if (ca->hostnqn.empty())
        ca->hostnqn = KERNEL_HOSTNQN;
    // The kernel gives a host named without an ID its own default ID.
    if (ca->hostid.empty())
        ca->hostid = KERNEL_HOSTID;
    // The NQN is only checked as a word of up to 223 characters; the ID must be UUID text.
    if (!nsim_word_ok(ca->hostnqn, 223) || !uuid_text(ca->hostid)) {
        err = "Invalid argument";
        return -1;
    }
    return 0;
}

int nsim_host_conflict(const std::string &root, const nsim_connect_args &ca, std::string &err)
{
    for (const auto &c : nsim_list(root)) {
        // IDs compare case-insensitively, NQNs exactly. With an existing pair (A, X), the calls
        // (A, Y) and (B, X) fail, while (A, x) and (B, Y) pass.
        bool same_nqn = c.hostnqn == ca.hostnqn, same_id = strcasecmp(c.hostid.c_str(), ca.hostid.c_str()) == 0;
        if (same_nqn != same_id) {
            err = "Invalid argument";
            return -1;
        }
    }
    return 0;
}

int nsim_parse_device(std::string_view dev, int *num)
{
    // Takes an optional /dev/ prefix, then "nvme" and 1 to 4 digits up to NSIM_MAX_CTRL-1; "nvme3"
    // gives 3, while "nvme1024" and "nvme3n1" fail.
    if (dev.substr(0, 5) == "/dev/")
        dev.remove_prefix(5);
    if (dev.substr(0, 4) != "nvme")
        return -1;
    dev.remove_prefix(4);
    uint32_t n;
    if (dev.empty() || dev.size() > 4 || dev.find_first_not_of("0123456789") != std::string_view::npos ||
        tool_parse_u32(dev, NSIM_MAX_CTRL - 1, &n) != 0)
        return -1;
    *num = static_cast<int>(n);
    return 0;
}
