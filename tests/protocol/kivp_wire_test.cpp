// Every PDU the host sends, as it leaves kiv_send_PDU, against byte images
// written from the protocol's offset tables (not from the code's records).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/orla_kivp.h"
#include "protocol/os_wrapper.h"
#include "tests/protocol/protocol_test_util.h"

namespace
{

constexpr char ENTITY[] = "nqn.2014-08.org.example:entity-host-1";
constexpr char PORT_NQN[] = "nqn.2019-04.com.ovix:nvme:host:02:00:00:00:00:01";
constexpr char IFNAME[] = "nosuch0";    // no such interface: its MAC reads as zero
constexpr uint16_t LOCAL_PORT = 50000;  // C3 50
constexpr uint16_t ESI_INTERVAL = 20;
constexpr uint16_t XID = 0x0102;
const std::vector<uint8_t> MAPPED_10_1_2_3 = {0, 0, 0,    0,    0,  0, 0, 0,
                                              0, 0, 0xFF, 0xFF, 10, 1, 2, 3};

// addr receives the address in network byte order. The inet_pton result is not checked, so text
// that does not parse leaves zeros.
net_addr ipv4(const char *text)
{
    net_addr a{};
    a.family = AF_INET;
    inet_pton(AF_INET, text, a.addr);
    return a;
}

net_addr ipv6(const char *text)
{
    net_addr a{};
    a.family = AF_INET6;
    inet_pton(AF_INET6, text, a.addr);
    return a;
}

// Sends the built buffer through kiv_send_PDU and returns what the peer
// received.
std::vector<uint8_t> on_the_wire(uint8_t *buffer)
{
    // The whole PDU is sent before anything is read, all in one thread, so it must fit in the
    // socket pair's buffer. Closing sv[0] makes recv return 0 once everything has been read, which
    // ends the loop.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return {};
    int sent = kiv_send_PDU(buffer, sv[0]);
    close(sv[0]);
    std::vector<uint8_t> got;
    uint8_t chunk[2048];
    ssize_t n = 0;
    while ((n = recv(sv[1], chunk, sizeof chunk, 0)) > 0)
        got.insert(got.end(), chunk, chunk + n);
    close(sv[1]);
    // kiv_send_PDU's return value must equal the number of bytes the peer received.
    EXPECT_EQ(sent, static_cast<int>(got.size()));
    return got;
}

void expect_image(const std::vector<uint8_t> &got, const image &want)
{
    // ASSERT here returns only from this helper, so a size mismatch skips the byte comparison.
    ASSERT_EQ(got.size(), want.b.size());
    std::string diffs;
    // Lists each differing offset with decimal values, and stops adding once the text passes about
    // 400 characters.
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want.b[i] && diffs.size() < 400)
            diffs += "offset " + std::to_string(i) + ": got " + std::to_string(got[i]) + " want " +
                     std::to_string(want.b[i]) + "\n";
    EXPECT_TRUE(diffs.empty()) << diffs;
}

std::string host_name()
{
    char name[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps a NUL even if gethostname truncates. The
    // 63-character cut is what the basic registration is expected to carry at 288.
    gethostname(name, sizeof name - 1);
    return std::string(name).substr(0, 63);
}

// The fields the basic registration and the deregistration share; `shift`
// is 0 for the registration and 128 for the deregistration, which lacks
// the host and OS names.
image registration_image(size_t size, uint16_t function_id, uint16_t request_type, size_t shift)
{
    image w(size);
    w.header(function_id, XID)
        .u16(12, request_type)
        .text(16, ENTITY)
        .u32(272, 1)
        .u16(276, 1)
        .u16(278, LOCAL_PORT)
        .u16(280, ESI_INTERVAL)
        .u16(282, LOCAL_PORT)
        .bytes(416 - shift, {1, 1, 0, 0})
        .u16(422 - shift, 0xFFFF)
        .u16(426 - shift, LOCAL_PORT)
        .text(672 - shift, PORT_NQN)
        .text(928 - shift, "10.1.2.3");
    return w;
}

image ext_image()
{
    // 792 bytes are the 12-byte header plus the 780-byte length given to kiv_create_header. The
    // vendor block from 548 on is not set here; the SLES test adds it.
    image w(792);
    w.header(0x0001, XID)
        .u16(12, 0x0200)
        .text(16, ENTITY)
        .text(272, PORT_NQN)
        .bytes(528, MAPPED_10_1_2_3)
        .u16(544, LOCAL_PORT)
        .u16(546, 1);
    return w;
}

class host_pdus : public ::testing::Test
{
  protected:
    // Builders read OS and adapter details through the sysroot, so each test's fixture_tree stands
    // in for the host.
    void SetUp() override { os_set_sysroot(tree.root().c_str()); }
    void TearDown() override { os_set_sysroot(nullptr); }
    fixture_tree tree;
};

TEST_F(host_pdus, byte_images)
{
    // ID debian is neither rhel nor sles, so the extended registration below carries no vendor
    // block. PRETTY_NAME supplies the basic registration's OS name.
    write_adapter_host(tree, "PRETTY_NAME=\"Test OS 1\"\nID=\"debian\"\n");
    const net_addr local = ipv4("10.1.2.3");

    // 544 bytes are the 12-byte header plus the 532 that the length field claims. The payload gets
    // a position-dependent pattern, so a copy from the wrong offset shows up as a byte difference.
    std::vector<uint8_t> scn(544, 0);
    scn[3] = 0x08;                 // SCN
    scn[4] = 0x02, scn[5] = 0x14;  // pdu_length 532
    // The SCN response image expects this transaction id as 0x3412, because the response builder
    // stores its two bytes in reverse order.
    scn[8] = 0x12, scn[9] = 0x34;
    for (size_t i = 12; i < scn.size(); ++i)
        scn[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> esi(290, 0);
    esi[3] = 0x0D;                 // ESI
    // 0x0116 is 278, and 12 + 278 = 290.
    esi[4] = 0x01, esi[5] = 0x16;  // pdu_length 278
    esi[8] = 0x00, esi[9] = 0x01;
    for (size_t i = 12; i < esi.size(); ++i)
        esi[i] = static_cast<uint8_t>(i * 3 + 5);
    // 0x15F00AA11 needs more than 32 bits, so the responses must carry 0x5F00AA11.
    constexpr time_t NOW = 0x15F00AA11;  // only the low 32 bits travel

    struct pdu_case {
        const char *what;
        std::function<void(uint8_t *)> build;
        image want;
    };
    // In both response images the function id gains its high bit (0x0008 becomes 0x8008) and the
    // time sits at 16. For the SCN, the 256-byte blocks at 20 and 280 stay at the same offsets.
    // For the ESI, request bytes 16..272 move to 20, bytes 272..288 move to 276, and the last two
    // move to 292.
    const pdu_case cases[] = {
        {"basic registration",
         [&](uint8_t *b) {
             kiv_build_header(b, KIVP_DEV_ATTR_REG, XID);
             // The basic registration image also expects the host name at 288 and the OS name at
             // 352.
             kiv_build_reg_request(b, IFNAME, PORT_NQN, &local, LOCAL_PORT, ENTITY, ESI_INTERVAL);
         },
         registration_image(1440, 0x0001, 0x0100, 0).text(288, host_name()).text(352, "Test OS 1")},
        {"deregistration",
         [&](uint8_t *b) {
             kiv_build_header(b, KIVP_DEV_DEREG, XID);
             // The deregistration image is the registration's, shifted by 128 and without host or
             // OS name.
             kiv_build_dereg_request(b, IFNAME, PORT_NQN, &local, LOCAL_PORT, ENTITY, ESI_INTERVAL);
         },
         registration_image(1312, 0x0004, 0x00FF, 128)},
        {"extended registration, neither rhel nor sles",
         [&](uint8_t *b) {
             // The 780 passed here becomes pdu_length, so 792 bytes go out with the header. "ens1"
             // exists in the fixture, but the debian ID keeps the vendor block zero.
             kiv_create_header(KIVP_DEV_ATTR_REG, b, 780, 0, XID);
             kiv_build_ext_reg_request(b, "ens1", PORT_NQN, &local, LOCAL_PORT, ENTITY);
         },
         ext_image()},
        {"failover registration",
         [&](uint8_t *b) {
             // 280 payload bytes plus the 12-byte header give the 292-byte image.
             kiv_create_header(KIVP_DEV_ATTR_REG, b, 280, 0, XID);
             kiv_build_fail_reg_request(b, IFNAME, &local, LOCAL_PORT, ENTITY, ESI_INTERVAL);
         },
         image(292)
             .header(0x0001, XID)
             .u16(12, 0x0400)
             .u16(14, 1)
             .text(16, ENTITY)
             .bytes(272, MAPPED_10_1_2_3)
             .u16(288, LOCAL_PORT)
             .u16(290, ESI_INTERVAL)},
        {"SCN registration", [&](uint8_t *b) { kiv_reg_SCN(b, XID, PORT_NQN, 0x5C, ENTITY); },
         image(540).header(0x0005, XID).u32(12, 0x5C).text(16, ENTITY).text(276, PORT_NQN)},
        {"target query",
         [&](uint8_t *b) { kiv_query_nvme(b, XID, ENTITY, &local, 0, LOCAL_PORT, 0); },
         image(300)
             .header(0x0002, XID)
             .u16(12, 0x1002)
             .text(16, ENTITY)
             .u32(272, 2)
             .bytes(276, MAPPED_10_1_2_3)
             .u16(292, LOCAL_PORT)},
        {"verification query",
         [&](uint8_t *b) { kiv_query_nvme(b, XID, ENTITY, &local, 1, LOCAL_PORT, 0); },
         image(300)
             .header(0x0002, XID)
             .u16(12, 0x1001)
             .text(16, ENTITY)
             .u32(272, 0)
             .bytes(276, MAPPED_10_1_2_3)
             .u16(292, LOCAL_PORT)},
        {"SCN response",
         [&](uint8_t *b) { ASSERT_EQ(kiv_build_SCN_resp(b, scn.data(), scn.size(), NOW), 0); },
         image(544)
             .header(0x8008, 0x3412)
             .u32(16, 0x5F00AA11)
             .bytes(20, {scn.begin() + 20, scn.begin() + 276})
             .bytes(280, {scn.begin() + 280, scn.begin() + 536})},
        {"ESI response",
         [&](uint8_t *b) { ASSERT_EQ(kiv_build_ESI_resp(b, esi.data(), esi.size(), NOW), 0); },
         image(296)
             .header(0x800D, 0x0100)
             .u32(16, 0x5F00AA11)
             .bytes(20, {esi.begin() + 16, esi.begin() + 272})
             .bytes(276, {esi.begin() + 272, esi.begin() + 288})
             .bytes(292, {esi[288], esi[289]})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Builders write into a zero-filled 1440-byte buffer; bytes behind
        // the PDU must not travel.
        std::vector<uint8_t> buf(1440, 0);
        // Builders print what they read. The capture keeps that out of the log.
        stdout_capture quiet;
        c.build(buf.data());
        quiet.stop();
        expect_image(on_the_wire(buf.data()), c.want);
    }
}

TEST_F(host_pdus, extended_registration_on_a_sles_host_carries_the_vendor_block)
{
    // With the sles ID, the extended registration reads the adapter's vendor details into the
    // block starting at 548.
    write_adapter_host(tree, "NAME=\"SLES\"\nID=\"sles\"\n");
    const net_addr local = ipv4("10.1.2.3");
    std::vector<uint8_t> buf(1440, 0);
    stdout_capture quiet;
    kiv_create_header(KIVP_DEV_ATTR_REG, buf.data(), 780, 0, XID);
    kiv_build_ext_reg_request(buf.data(), "ens1", PORT_NQN, &local, LOCAL_PORT, ENTITY);
    std::string printed = quiet.stop();
    // stop returns what was printed. The OS ID line shows the ID was read from the fixture.
    EXPECT_NE(printed.find("OS ID ::sles\n"), std::string::npos);
    // 0x08000000 at 784 is the flag that os_get_current_link_speed gives for 25000. The field at
    // 780 stays zero.
    expect_image(on_the_wire(buf.data()), ext_image()
                                              .text(548, "Mellanox Technologies Ltd.")
                                              .text(580, "ACME 25G NIC")
                                              .text(644, "SN0042")
                                              .text(676, "rnic_core:5.8-1.0.1")
                                              .text(708, "14.32.1010")
                                              .text(740, "Unknown")
                                              .u32(780, 0)
                                              .u32(784, 0x08000000));
}

TEST_F(host_pdus, rhel_host_fills_the_vendor_block_without_os_release_it_stays_zero)
{
    write_adapter_host(tree, "ID=\"rhel\"\n");
    const net_addr local = ipv4("10.1.2.3");
    std::vector<uint8_t> buf(1440, 0);
    stdout_capture quiet;
    kiv_create_header(KIVP_DEV_ATTR_REG, buf.data(), 780, 0, XID);
    kiv_build_ext_reg_request(buf.data(), "ens1", PORT_NQN, &local, LOCAL_PORT, ENTITY);
    // The rhel ID also fills the vendor block, so the manufacturer's first letter appears at 548.
    EXPECT_EQ(buf[548], 'M');

    // Without os-release no OS ID can be read, so the vendor block stays zero and the image
    // matches the debian case.
    fs::remove(tree.path("/etc/os-release"));
    std::vector<uint8_t> bare(1440, 0);
    kiv_create_header(KIVP_DEV_ATTR_REG, bare.data(), 780, 0, XID);
    kiv_build_ext_reg_request(bare.data(), "ens1", PORT_NQN, &local, LOCAL_PORT, ENTITY);
    quiet.stop();
    expect_image(on_the_wire(bare.data()), ext_image());
}

TEST(kivp_addresses, ipv6_forms_and_text_that_does_not_fit)
{
    uint8_t out[20];
    memset(out, 0xAA, sizeof out);
    net_addr v6 = ipv6("fd00::1");
    // An IPv6 address is copied as its 16 bytes, and the remaining 4 of the 20 are zeroed.
    kiv_convert_ip2binary(&v6, out, sizeof out);
    EXPECT_EQ(0, memcmp(out, v6.addr, 16));
    EXPECT_EQ(out[16] | out[17] | out[18] | out[19], 0);
    net_addr none{};
    // A net_addr with family 0 yields all 20 bytes zero.
    kiv_convert_ip2binary(&none, out, sizeof out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 20), std::vector<uint8_t>(20, 0));

    // "fd00::1" fits the 16-byte text field; a 20-character text is left
    // out rather than cut into what could read as another address.
    struct {
        const char *addr;
        std::string text;
    } cases[] = {{"fd00::1", "fd00::1"},
                 {"2001:db8:1:2:3:4:5:6", ""},
                 {"fd00:1234:5678::9", ""},  // 17 characters
                 {"fd00:1234:567::9", ""},   // exactly 16: no room for the NUL
                 {"fd00:1234:56::9", "fd00:1234:56::9"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        net_addr a = ipv6(c.addr);
        std::vector<uint8_t> buf(1440, 0);
        kiv_build_header(buf.data(), KIVP_DEV_DEREG, 1);
        kiv_build_dereg_request(buf.data(), IFNAME, PORT_NQN, &a, 1, ENTITY, 1);
        // The deregistration's 16-byte text field starts at 800. Bytes 815 and 816 staying zero
        // show that any text ends with a NUL inside the field and nothing spills past it.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(&buf[800]),
                              strnlen(reinterpret_cast<char *>(&buf[800]), 16)),
                  c.text);
        EXPECT_EQ(buf[815], 0);
        EXPECT_EQ(buf[816], 0);

        std::vector<uint8_t> q(1440, 0);
        kiv_query_nvme(q.data(), 1, ENTITY, &a, 0, 1, 0);
        // Whatever happens to the text, the query carries the full binary address at 276.
        EXPECT_EQ(0, memcmp(&q[276], a.addr, 16));
    }
}

TEST(kivp_header, default_lengths_and_in_place_conversion)
{
    struct {
        uint16_t id;
        uint16_t length;
    } cases[] = {{1, 1428}, {2, 288}, {4, 1300}, {5, 528}, {8, 0}, {0x800D, 0}};
    for (const auto &c : cases) {
        std::vector<uint8_t> buf(1440, 0);
        kiv_build_header(buf.data(), c.id, 9);
        std::vector<uint8_t> wire = on_the_wire(buf.data());
        ASSERT_EQ(wire.size(), 12u + c.length);
        EXPECT_EQ((wire[4] << 8) | wire[5], c.length);
        EXPECT_EQ((buf[4] << 8) | buf[5], c.length);  // converted in the buffer itself
    }
}

TEST(kivp_send, peer_gone_is_an_error_not_a_signal)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Closing the peer first makes the send fail.
    close(sv[1]);
    uint8_t buf[300] = {};
    // The query builder accepts a null address.
    kiv_query_nvme(buf, 1, ENTITY, nullptr, 0, 1, 0);
    EXPECT_EQ(kiv_send_PDU(buf, sv[0]), -1);  // the test would die of SIGPIPE otherwise
    close(sv[0]);
    // An invalid descriptor is also refused with -1.
    EXPECT_EQ(kiv_send_PDU(buf, -1), -1);
}

TEST(kivp_send, responses_carry_the_current_time)
{
    std::vector<uint8_t> esi(290, 0);
    esi[3] = 0x0D, esi[4] = 0x01, esi[5] = 0x16, esi[8] = 0xAB, esi[9] = 0xCD;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The stamp is taken when the response is sent, so it must fall between the two readings
    // around the call.
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    EXPECT_EQ(kiv_send_ESI_resp(esi.data(), esi.size(), sv[0]), 296);
    uint32_t after = static_cast<uint32_t>(time(nullptr));
    uint8_t got[296] = {};
    ASSERT_EQ(recv(sv[1], got, sizeof got, MSG_WAITALL), 296);
    // The stamp is stored big-endian at offset 16.
    uint32_t stamp = (uint32_t{got[16]} << 24) | (got[17] << 16) | (got[18] << 8) | got[19];
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // The transaction id 0xABCD comes back with its bytes reversed, as in the byte images.
    EXPECT_EQ(got[8], 0xCD);
    EXPECT_EQ(got[9], 0xAB);

    // A received PDU too short to answer is refused, and nothing is sent.
    EXPECT_EQ(kiv_send_ESI_resp(esi.data(), esi.size() - 1, sv[0]), -1);
    std::vector<uint8_t> scn(536, 0);
    scn[3] = 0x08, scn[4] = 0x02, scn[5] = 0x0C;  // claims 524 payload bytes: short of 532
    EXPECT_EQ(kiv_send_SCN_resp(scn.data(), scn.size(), sv[0]), -1);
    // With the socket nonblocking, recv fails because nothing is queued. That shows neither
    // refused call sent anything.
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    EXPECT_EQ(recv(sv[1], got, sizeof got, 0), -1);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
