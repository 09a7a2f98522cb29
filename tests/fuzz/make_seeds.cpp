// Writes the fuzz targets' seed corpora: the PDUs kiv-sim sends, from its
// own encoders (written apart from the daemon's decoders), and the files
// and records of the unit tests' fixtures. Run once when a layout changes:
//   build/bin/fuzz_make_seeds tests/fuzz/corpus
// Inputs that once found a fault live beside the seeds (named crash-* or
// regress-*) and are never rewritten here.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/orla_msg.h"
#include "tests/protocol/protocol_test_util.h"
#include "tools/kiv-sim/sim_wire.h"
#include "tools/nvme-sim/nsim_ops.h"

namespace {
// Corpus root taken from the command line; every target gets its own subdirectory under it, so
// main must set this before any put.
std::string root;
// Counts seed files that could not be written, so main can exit with 1 while still writing the
// rest.
int failures = 0;

// Writes one seed to root/target/name, overwriting a file of that name; both mkdir calls run every
// time and their errors are ignored, since the directories usually exist already and a real
// problem shows up at fopen.
void put(const std::string &target, const std::string &name, const std::vector<uint8_t> &bytes)
{
    std::string dir = root + "/" + target;
    mkdir(root.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    // A failed open, a short write or a failed close each counts as one failure and prints the
    // path with the system's error text.
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        perror(path.c_str());
        ++failures;
    }
}

// Text seeds are written as their bytes only, with no terminating NUL.
void put(const std::string &target, const std::string &name, std::string_view text)
{
    put(target, name, std::vector<uint8_t>(text.begin(), text.end()));
}

// Turns an address literal into the sim_addr the kiv-sim encoders take.
sim_addr addr(const char *text)
{
    sim_addr a;
    sim_addr_parse(text, &a);
    return a;
}

// One step of the administration target: a datagram of `rec_len` bytes of
// the record from a sender that may command the daemon (or not).
void datagram(std::vector<uint8_t> &steps, uint32_t type, const char *ifname, size_t rec_len,
              bool allowed = true)
{
    // Zeroing the whole record first keeps the fields not set here, and any padding, the same in
    // every seed.
    ctl_msg m;
    memset(&m, 0, sizeof m);
    m.type = type;
    orla_set_ifname(m.ifname, ifname);
    // Step layout: a permission byte (0 allowed, 2 not), the record length low byte then high
    // byte, then the first rec_len bytes of the record; e.g. rec_len 22 gives 0, 22, 0 followed by
    // 22 record bytes.
    steps.push_back(allowed ? 0 : 2);
    steps.push_back(static_cast<uint8_t>(rec_len));
    steps.push_back(static_cast<uint8_t>(rec_len >> 8));
    // rec_len may not exceed sizeof(ctl_msg), since the bytes are copied straight from m; shorter
    // lengths give truncated records.
    const auto *b = reinterpret_cast<const uint8_t *>(&m);
    steps.insert(steps.end(), b, b + rec_len);
}

// Seeds for the protocol decoders, each PDU built by the kiv-sim encoders rather than by the
// daemon's own code.
void protocol_seeds()
{
    const sim_addr v4 = addr("192.168.10.5"), v6 = addr("fd00:10::5");
    put("heartbeat", "ipv4", sim_enc_heartbeat(v4, 3206, 3205, 5000, 1, {}, 0));
    put("heartbeat", "ipv4-backups",
        sim_enc_heartbeat(v4, 3206, 3205, 5000, 77, {{addr("192.168.10.6"), 3205}, {addr("192.168.11.6"), 3205}}, 9));
    // Fills the heartbeat with as many backups as the encoder allows, all IPv6.
    std::vector<sim_backup_rec> many(SIM_HB_MAX_BACKUPS, {addr("fd00:10::6"), 3205});
    put("heartbeat", "ipv6-eight-backups", sim_enc_heartbeat(v6, 3206, 3205, 1000, 0xFFFFFFFF, many, 1));

    sim_target_entry a{v4, 4420, "nqn.2014-08.org.nvmexpress:uuid:5a0e9c1e-target-a", 32};
    sim_target_entry b{v6, 4420, "nqn.2014-08.org.nvmexpress:uuid:5a0e9c1e-target-b", 128};
    // A 255-character target name, to reach the length bound of the name field.
    sim_target_entry longname{v4, 4421, std::string(255, 'n'), 0};
    put("query_rsp", "one-group", sim_enc_query_rsp(7, 0, {{1, {a, b}}}));
    put("query_rsp", "groups-one-empty", sim_enc_query_rsp(8, 0, {{1, {}}, {2, {a}}, {3, {longname, b}}}));
    put("query_rsp", "no-groups", sim_enc_query_rsp(9, 0, {}));
    put("query_rsp", "failed", sim_enc_query_rsp(10, 3, {{1, {a}}}));

    // The ESI encoder takes the address in its 16-byte form.
    uint8_t addr16[16];
    sim_addr_to16(v4, addr16);
    put("scn_esi", "scn", sim_enc_scn(0x1234, 0x5C, "kiv-server-1", "nqn.2019-04.com.ovix:nvme:host:aa:bb:cc:dd:ee:ff", 2));
    put("scn_esi", "scn-long-names", sim_enc_scn(1, 0x08, std::string(256, 's'), std::string(256, 'h'), 0));
    put("scn_esi", "esi", sim_enc_esi(0xBEEF, "nqn.2019-04.com.ovix:nvme:host:aa:bb:cc:dd:ee:ff", addr16, 3205));

    put("server_rsp", "reg-rsp-named", sim_enc_reg_rsp(1, 0, 0x0100, "nqn.2019-04.com.ovix:nvme:host:aa:bb:cc:dd:ee:ff"));
    put("server_rsp", "reg-rsp-unnamed", sim_enc_reg_rsp(2, 0, 0x0200, ""));
    put("server_rsp", "reg-rsp-long-name", sim_enc_reg_rsp(3, 1, 0x0400, std::string(300, 'e')));
    put("server_rsp", "scn-reg-rsp", sim_enc_status_rsp(SIM_FN_SCN_REG | SIM_FN_RSP, 4, 0));
    put("server_rsp", "dereg-rsp", sim_enc_status_rsp(SIM_FN_DEREG | SIM_FN_RSP, 5, 2));

    // A connection's stream: limit, the PDU that ends the connection, the
    // receive sizes, then what a server sends in one session.
    std::vector<uint8_t> session;
    // Six server PDUs laid end to end form one session, reused by every pdu_stream seed below.
    for (const auto &pdu : {sim_enc_reg_rsp(1, 0, 0x0100, "host-entity"), sim_enc_reg_rsp(2, 0, 0x0200, ""),
                            sim_enc_status_rsp(SIM_FN_SCN_REG | SIM_FN_RSP, 3, 0),
                            sim_enc_query_rsp(4, 0, {{1, {a, b}}}),
                            sim_enc_esi(5, "host-entity", addr16, 3205),
                            sim_enc_scn(6, 0x08, "kiv-server-1", "host-entity", 1)})
        session.insert(session.end(), pdu.begin(), pdu.end());
    // Builds the pdu_stream input: limit, stop, count of receive sizes, the sizes, then the
    // session; e.g. stream(255, 2, {99}) gives 255, 2, 1, 99, session, where stop 2 ends the
    // connection after the third PDU and each receive is 100 bytes.
    auto stream = [&](uint8_t limit, uint8_t stop, std::vector<uint8_t> sizes) {
        std::vector<uint8_t> in = {limit, stop, static_cast<uint8_t>(sizes.size())};
        in.insert(in.end(), sizes.begin(), sizes.end());
        in.insert(in.end(), session.begin(), session.end());
        return in;
    };
    // No sizes means the target feeds the whole session in a single receive, while size 0 in the
    // next seed means one byte per receive.
    put("pdu_stream", "whole", stream(255, 255, {}));
    put("pdu_stream", "bytes", stream(255, 255, {0}));
    put("pdu_stream", "mixed-receives", stream(255, 255, {10, 0, 200, 11, 255, 3}));
    put("pdu_stream", "ended-by-third", stream(255, 2, {99}));
    // Limit 32 gives 12 + 16 * 32 = 524 bytes, so the query response, the largest PDU here, is
    // meant to be refused.
    put("pdu_stream", "query-over-limit", stream(32, 255, {63}));
}

// Seeds for the file and record parsers: os-release, VPD, the configuration file, discovery log
// pages, the disabled-interface list and the administration records.
void file_seeds()
{
    put("os_release", "debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                                "VERSION_ID=\"12\"\nID=debian\nHOME_URL=\"https://www.debian.org/\"\n");
    put("os_release", "quotes-inside", "NAME=\"Acme\"\nPRETTY_NAME=\"Acme \"Server\" 9\"\nID=\"sles\"\n");
    put("os_release", "id-like-first", "ID_LIKE=\"rhel fedora\"\nID=\"centos\"\nPRETTY_NAME=\"CentOS\"\n");
    put("os_release", "single-quotes", "PRETTY_NAME='Alpine 3'\nID='alpine'\n");
    // The first ID sits at the end of the 600-byte line, with only the second on a line of its
    // own.
    put("os_release", "overlong-line", "COMMENT=" + std::string(600, 'x') + "ID=\"bogus\"\nID=fedora\n");

    put("vpd", "serial", vpd_bytes("ACME 25G NIC", {{"PN", "AB-123"}, {"SN", "SN0042"}, {"RV", "\x01"}}));
    put("vpd", "rv-first", vpd_bytes("ACME NIC", {{"PN", "P-1"}, {"RV", "x"}, {"SN", "SN77"}}));
    std::vector<uint8_t> cut = vpd_bytes("ACME NIC", {{"PN", "P-1"}, {"EC", "A2"}, {"SN", "SN77"}});
    // Dropping the last two bytes leaves the VPD ending inside its final field.
    cut.resize(cut.size() - 2);
    put("vpd", "serial-cut", cut);
    put("vpd", "long-model", vpd_bytes(std::string(100, 'M'), {{"SN", "S1"}}));

    const std::string sample =
        "# kivd configuration\nregistration_mode=manual\nesi_interval=15\nesi_timeout_counter=2\n"
        "scn_port=0\nesi_port=0\nresend_count=5\nresend_delay=3\ndiscovery_mode=manual,slp,heartbeat\n"
        "auto_vlan_mode=0\nisl_vid=0\ndisabled_interface=ens1f1\n";
    put("config_file", "sample", sample);
    put("config_file", "state-edges",
        "esi_interval= 20 \nesi_timeout_counter=6\nresend_count=-1\nresend_delay=0\nisl_vid=65636\n"
        "auto_vlan_mode=2\ndiscovery_mode=slp, bogus, heartbeat\nresend_count=99999999999\n");
    put("config_file", "packet-edges",
        "registration_mode= auto \nesi_interval=4\nesi_timeout_counter=5\nscn_port=5000\n"
        "esi_port=99999999999\n#registration_mode=manual\nregistration_mode=Manual\n");
    put("config_file", "long-line", "discovery_mode=" + std::string(300, ',') + "heartbeat\nesi_interval=30\n");
    // Discovery log pages as the stand-in NVMe tool writes them, each behind
    // the address of the portal they are read for.
    auto discovery = [](const std::string &addr, const nsim_portal &p) {
        // Input layout: one byte of address length, the address text, then the log page, so
        // addresses must stay under 256 bytes.
        std::vector<uint8_t> in = {static_cast<uint8_t>(addr.size())};
        in.insert(in.end(), addr.begin(), addr.end());
        std::vector<uint8_t> page = nsim_build_log_page(p);
        // truncate cuts the page only when it is non-negative and shorter than the page.
        if (p.truncate >= 0 && static_cast<size_t>(p.truncate) < page.size())
            page.resize(static_cast<size_t>(p.truncate));
        in.insert(in.end(), page.begin(), page.end());
        return in;
    };
    nsim_portal portal{"192.168.10.5",
                       {{"nqn.2014-08.org.nvmexpress:uuid:target-a", "4420", ""},
                        {"nqn.2014-08.org.nvmexpress:uuid:target-b", "4420", "192.168.10.6"},
                        {"nqn.2014-08.org.nvmexpress:uuid:target-c", "4421", ""}}};
    put("discovery_log", "three-records", discovery("192.168.10.5", portal));
    nsim_portal lying = portal;
    // The page claims 1000 records while holding three.
    lying.numrec = 1000;
    put("discovery_log", "claims-more", discovery("192.168.10.5", lying));
    nsim_portal short_page = portal;
    short_page.truncate = 2500;
    put("discovery_log", "cut-short", discovery("192.168.10.5", short_page));
    nsim_portal v6{"fd00:10::5", {{"nqn.2014-08.org.nvmexpress:uuid:target-d", "4420", ""}}};
    put("discovery_log", "ipv6", discovery("fd00:10::5", v6));
    put("discovery_log", "no-records", discovery("192.168.10.5", nsim_portal{"192.168.10.5", {}}));

    auto list_case = [](const std::string &name, const std::string &file) {
        // One byte of name length, the interface name, then the configuration text to search.
        return std::string(1, static_cast<char>(name.size())) + name + file;
    };
    put("disabled_list", "listed", list_case("ens1f1", sample));
    put("disabled_list", "near-misses",
        list_case("eth1", "#disabled_interface=eth1\ndisabled_interface=eth10\ndisabled_interface=eth1 \n"
                          "disabled_interface=eth2\ndisabled_interface=eth1"));
    put("disabled_list", "listed-twice",
        list_case("eth1", "disabled_interface=eth1\nesi_interval=30\ndisabled_interface=eth1\n"));

    // Datagram steps mixed with single-byte steps of 1; the same buffer is cleared and reused for
    // the second seed.
    std::vector<uint8_t> steps;
    datagram(steps, ORLA_IFACE_ENABLE, "ens1f0", sizeof(ctl_msg));
    // Only 22 bytes of the record are sent, shorter than a whole ctl_msg.
    datagram(steps, ORLA_STATUS_QUERY, "", 22);
    steps.push_back(1);
    datagram(steps, ORLA_IFACE_DISABLE, "ens1f0", 20, false);
    steps.push_back(1);
    put("admin_record", "enable-query-disable", steps);
    steps.clear();
    // Twelve datagrams are queued before any of the twelve steps of 1 that follow.
    for (int i = 0; i < 12; ++i)
        datagram(steps, ORLA_RESCAN, "0123456789abcdef", 40);
    for (int i = 0; i < 12; ++i)
        steps.push_back(1);
    datagram(steps, ORLA_SHUTDOWN, "", 4);
    steps.push_back(1);
    put("admin_record", "ring-overflow", steps);
}
// Steps of the heartbeat table target.
struct table_steps {
    // Holds the encoded steps, each opened by a kind byte: 0 is a heartbeat (server, flags with
    // bit 0 for IPv6 and 0x20 for four at once, VFID, half seconds), 1 a raw datagram, 2 a wait of
    // one byte, 255 a flood of count and VFID.
    std::vector<uint8_t> b;
    // Server 192.0.2.`server` (2001:db8::`server` with v6) heard `n` times.
    table_steps &hb(uint8_t server, uint8_t vfid, uint8_t half_seconds = 2, int n = 1, bool v6 = false)
    {
        // Four at a time where the step can say so.
        for (; n > 0; n -= n >= 4 ? 4 : 1)
            b.insert(b.end(), {0, server, static_cast<uint8_t>((v6 ? 1 : 0) | (n >= 4 ? 0x20 : 0)), vfid,
                               half_seconds});
        // Example: hb(1, 5, 2, 5) writes one step flagged 0x20 (n drops 5 to 1), then one plain
        // step.
        return *this;
    }
    table_steps &raw(const std::vector<uint8_t> &dgram)
    {
        // Kind 1, the datagram's length low byte then high byte, then the datagram; lengths above
        // 65535 would lose their high bits.
        b.insert(b.end(), {1, static_cast<uint8_t>(dgram.size()), static_cast<uint8_t>(dgram.size() >> 8)});
        b.insert(b.end(), dgram.begin(), dgram.end());
        return *this;
    }
    table_steps &wait(uint8_t t)
    {
        b.insert(b.end(), {2, t});
        return *this;
    }
    table_steps &flood(uint8_t count, uint8_t vfid)
    {
        b.insert(b.end(), {255, count, vfid});
        return *this;
    }
};

// Formats one socket line of the /proc/net/udp table; the uid goes in the uid column and also
// picks the slot number as uid % 97.
std::string udp_line(const char *addr_port, unsigned uid)
{
    // snprintf cuts anything beyond 199 characters, so addr_port must stay short.
    char line[200];
    snprintf(line, sizeof line,
             "  %u: %s 00000000:0000 07 00000000:00000000 00:00000000 00000000 %5u        0 "
             "31337 2 0000000000000000 0\n",
             uid % 97, addr_port, uid);
    return line;
}

// The udp_owner target: the sender's port, flags, then the table.
std::string udp_case(unsigned port, uint8_t flags, const std::string &rest)
{
    // Port low byte, high byte, then flags, then the table text.
    std::string s;
    s += static_cast<char>(port & 0xFF);
    s += static_cast<char>(port >> 8);
    s += static_cast<char>(flags);
    return s + rest;
}

void table_seeds()
{
    // hb(1, 5, 2, 5) writes two steps (four at once, then one), so server 1 is heard five times
    // before server 2 appears.
    put("heartbeat_table", "new-vfid-held-back",
        table_steps().hb(1, 5, 2, 5).hb(2, 5).wait(3).hb(1, 5).hb(3, 0, 20).wait(4).hb(4, 5, 1).b);
    const sim_addr v4 = addr("192.168.10.5"), v6 = addr("fd00:10::5");
    std::vector<sim_backup_rec> many(SIM_HB_MAX_BACKUPS, {addr("fd00:10::6"), 3205});
    table_steps sims;
    for (uint32_t i = 1; i <= 5; ++i)
        sims.raw(sim_enc_heartbeat(v4, 3206, 3205, 5000, i, {{addr("192.168.10.6"), 3205}}, 9))
            .raw(sim_enc_heartbeat(v6, 3206, 3205, 1000, i, many, 9));
    // A final heartbeat with sequence 0, then a wait of 16.
    sims.raw(sim_enc_heartbeat(v4, 3206, 3205, 5000, 0, {}, 9)).wait(16);
    put("heartbeat_table", "kiv-sim-heartbeats", sims.b);
    put("heartbeat_table", "flood-then-age",
        table_steps().flood(210, 7).hb(1, 7, 2, 4).wait(0x84).hb(9, 7).hb(1, 7).hb(10, 8, 2, 4).b);
    // The interface's server 192.0.2.1 and two backups of its fabric, VFID
    // 5; the backups' third heartbeat makes it switch, a server of another
    // fabric counts for nothing.
    put("heartbeat_table", "failover-count",
        table_steps().hb(1, 5, 2, 4).hb(2, 5, 2, 1).hb(3, 5).hb(6, 6, 2, 5).hb(1, 5).hb(2, 5).b);
    put("heartbeat_table", "vfid-zero-refreshes-fabric",
        table_steps().hb(1, 9, 4, 4).wait(1).hb(1, 0, 20).wait(2).hb(2, 9).hb(3, 9, 4, 1, true).b);
    table_steps fabrics;
    // 110 servers, each alone on its own VFID and heard four times in one step, with 120 half
    // seconds.
    for (int v = 1; v <= 110; ++v)
        fabrics.hb(static_cast<uint8_t>(v), static_cast<uint8_t>(v), 120, 4);
    fabrics.wait(0x85).hb(200, 200, 2, 4);
    put("heartbeat_table", "fabric-and-vfid-bounds", fabrics.b);

    const std::string header =
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode ref pointer drops\n";
    // Four sockets: two on the loopback address with uids 0 and 1000, and port 02BE bound both to
    // the any address and to loopback.
    const std::string table = header + udp_line("0100007F:02BC", 0) + udp_line("0100007F:02BD", 1000) +
                              udp_line("00000000:02BE", 0) + udp_line("0100007F:02BE", 1000);
    put("udp_owner", "root-socket", udp_case(700, 0, table));
    put("udp_owner", "other-users-socket", udp_case(701, 0, table));
    put("udp_owner", "any-address-shared", udp_case(702, 1, table));
    // Flags 2 puts a length byte of 5 and the five bytes "1024\n" ahead of the table.
    put("udp_owner", "ports-reserved", udp_case(701, 2, std::string("\x05") + "1024\n" + table));
    put("udp_owner", "long-lines", udp_case(700, 4, header + std::string(700, ' ') + "\n" + table));
}
}  // namespace

// Takes exactly the corpus root; exits 2 on wrong usage and 1 if any seed could not be written.
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
        return 2;
    }
    root = argv[1];
    protocol_seeds();
    file_seeds();
    table_seeds();
    return failures ? 1 : 0;
}
