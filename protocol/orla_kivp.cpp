// Builders of the PDUs the host sends, and the sender.
#include "protocol/orla_kivp.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "protocol/kiv_endian.h"
#include "protocol/kiv_vendor.h"
#include "protocol/os_wrapper.h"

namespace
{
constexpr char kiv_unit[] = "orla_kivp";

// Text into a fixed field, without terminator, at most width - 1 bytes so
// the zero fill always terminates it.
template <size_t N> void put_text(uint8_t (&field)[N], const char *text)
{
    // A null text leaves the field zero. For example, a 300-character name in a 256-byte field is
    // cut to 255 bytes; byte 255 ends it only because the caller's buffer was zero-filled.
    if (!text)
        return;
    memcpy(field, text, strnlen(text, N - 1));
}

// Printable form of the local address, when it fits the 16-byte field with
// its terminator; otherwise the field stays zero (see the header).
void put_addr_text(uint8_t (&field)[KIVP_ADDR_TEXT_LEN], const net_addr *a)
{
    // Any other family, including an unset address, leaves the field zero.
    if (!a || (a->family != AF_INET && a->family != AF_INET6))
        return;
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(a->family, a->addr, text, sizeof text))
        return;
    if (strlen(text) >= KIVP_ADDR_TEXT_LEN) {
        KIV_LOG(KIV_LOG_WARN, "Address %s does not fit the %zu-byte address text, left empty\n",
                text, KIVP_ADDR_TEXT_LEN);
        return;
    }
    memcpy(field, text, strlen(text));
}

// Copies a built record's payload (everything behind the header, which the
// caller has already written) into the PDU buffer.
template <typename Record> void put_payload(uint8_t *buffer, const Record &rec)
{
    // The record's own header bytes are skipped, so a header already in the buffer survives, and
    // header and payload may be written in either order.
    memcpy(buffer + KIVP_HEADER_LEN, reinterpret_cast<const uint8_t *>(&rec) + KIVP_HEADER_LEN,
           sizeof(Record) - KIVP_HEADER_LEN);
}

// Fields shared by the basic registration and the deregistration, which
// differ only in where the part from the byte flags on starts.
template <typename Record>
void fill_reg_common(Record &r, uint16_t request_type, const char *ifname, const char *port_nqn,
                     const net_addr *local_address, uint16_t local_port, const char *entity_name,
                     uint16_t esi_interval)
{
    // One template serves both records because their field names match, and each record's own
    // offsets apply. For example, byte_flags is at 416 in the registration and at 288 in the
    // deregistration.
    store_be16(r.request_type, request_type);
    put_text(r.entity_name, entity_name);
    store_be32(r.one_u32, 1);
    store_be16(r.one_u16, 1);
    // The local port goes into three separate fields, written identically.
    store_be16(r.local_port, local_port);
    store_be16(r.esi_interval, esi_interval);
    store_be16(r.local_port2, local_port);
    r.byte_flags[0] = 1;
    r.byte_flags[1] = 1;
    store_be16(r.all_ones, 0xFFFF);
    store_be16(r.local_port3, local_port);
    put_addr_text(r.addr_text, local_address);
    // The MAC is left as six zero bytes when the hardware address cannot be read.
    net_get_mac_from_name(ifname, r.mac);
    put_text(r.port_nqn, port_nqn);
}

uint16_t default_pdu_length(uint16_t function_id)
{
    // Each length is the record's size less the 12-byte header, for example 1440 - 12 = 1428 for
    // the registration. An id without a record here gets 0.
    switch (function_id) {
    case KIVP_DEV_ATTR_REG: return sizeof(kivp_basic_reg) - KIVP_HEADER_LEN;
    case KIVP_DEV_ATTR_QRY: return sizeof(kivp_query) - KIVP_HEADER_LEN;
    case KIVP_DEV_DEREG: return sizeof(kivp_dereg) - KIVP_HEADER_LEN;
    case KIVP_SCN_REG: return sizeof(kivp_scn_reg) - KIVP_HEADER_LEN;
    default: return 0;
    }
}
}  // namespace

void kiv_create_header(uint16_t function_id, uint8_t *buffer, uint16_t pdu_length, uint16_t flags,
                       uint16_t transaction_id)
{
    auto *h = buffer;
    store_be16(h + offsetof(kivp_header, version), KIVP_VERSION);
    store_be16(h + offsetof(kivp_header, function_id), function_id);
    // Host order until kiv_send_PDU puts it on the wire.
    memcpy(h + offsetof(kivp_header, pdu_length), &pdu_length, sizeof pdu_length);
    // The host flags are always ORed in, so flags 0 goes out as 0x8C00.
    store_be16(h + offsetof(kivp_header, flags), static_cast<uint16_t>(flags | KIVP_HOST_FLAGS));
    store_be16(h + offsetof(kivp_header, transaction_id), transaction_id);
    store_be16(h + offsetof(kivp_header, sequence_id), 0);
}

void kiv_build_header(uint8_t *buffer, uint16_t function_id, uint16_t transaction_id)
{
    kiv_create_header(function_id, buffer, default_pdu_length(function_id), 0, transaction_id);
}

void kiv_build_reg_request(uint8_t *buffer, const char *ifname, const char *port_nqn,
                           const net_addr *local_address, uint16_t local_port,
                           const char *entity_name, uint16_t esi_interval)
{
    kivp_basic_reg r{};
    fill_reg_common(r, KIVP_REQ_BASIC_REG, ifname, port_nqn, local_address, local_port, entity_name,
                    esi_interval);
    put_payload(buffer, r);
    // Called after put_payload, whose copy of the whole payload would otherwise overwrite whatever
    // this writes into the buffer.
    kiv_build_vendor_spec_params(buffer, HOST_BASIC_INFO_VALID, ifname);
}

void kiv_build_dereg_request(uint8_t *buffer, const char *ifname, const char *port_nqn,
                             const net_addr *local_address, uint16_t local_port,
                             const char *entity_name, uint16_t esi_interval)
{
    kivp_dereg r{};
    fill_reg_common(r, KIVP_REQ_DEREG, ifname, port_nqn, local_address, local_port, entity_name,
                    esi_interval);
    put_payload(buffer, r);
}

void kiv_build_ext_reg_request(uint8_t *buffer, const char *ifname, const char *port_nqn,
                               const net_addr *local_address, uint16_t local_port,
                               const char *entity_name)
{
    kivp_ext_reg r{};
    store_be16(r.request_type, KIVP_REQ_EXT_REG);
    put_text(r.entity_name, entity_name);
    put_text(r.port_nqn, port_nqn);
    // The 16-byte binary form, all zero when the address is null or of another family.
    kiv_convert_ip2binary(local_address, r.address, sizeof r.address);
    store_be16(r.local_port, local_port);
    store_be16(r.one_u16, 1);
    put_payload(buffer, r);

    vendor_info_record os{};
    // os is zero-initialized. strncmp with a length of 4 compares only the prefix, so any id
    // beginning with those letters matches. A failed lookup skips both vendor steps.
    if (get_os_id(&os) == 0 &&
        (strncmp(os.os_id, "rhel", 4) == 0 || strncmp(os.os_id, "sles", 4) == 0)) {
        // Both vendor steps come after put_payload, so the payload copy cannot overwrite what they
        // write.
        kiv_build_vendor_spec_params(buffer, HOST_VENDOR_ADAPTER_INFO_VALID, ifname);
        kiv_build_vendor_spec_params(buffer, HOST_LINK_SPEED_INFO_VALID, ifname);
    }
}

void kiv_build_fail_reg_request(uint8_t *buffer, const char *, const net_addr *local_address,
                                uint16_t local_port, const char *entity_name, uint16_t esi_interval)
{
    kivp_failover_reg r{};
    store_be16(r.request_type, KIVP_REQ_FAILOVER_REG);
    store_be16(r.failover, 1);
    put_text(r.entity_name, entity_name);
    kiv_convert_ip2binary(local_address, r.address, sizeof r.address);
    store_be16(r.local_port, local_port);
    store_be16(r.esi_interval, esi_interval);
    put_payload(buffer, r);
}

void kiv_reg_SCN(uint8_t *buffer, uint16_t transaction_id, const char *port_nqn,
                 uint32_t scn_bitmap, const char *entity_name)
{
    // For this id kiv_build_header sets pdu_length to 528, which is 540 less the header.
    kiv_build_header(buffer, KIVP_SCN_REG, transaction_id);
    kivp_scn_reg r{};
    store_be32(r.scn_bitmap, scn_bitmap);
    put_text(r.entity_name, entity_name);
    put_text(r.port_nqn, port_nqn);
    put_payload(buffer, r);
}

void kiv_query_nvme(uint8_t *buffer, uint16_t transaction_id, const char *entity_name,
                    const net_addr *local_address, int verify, uint16_t local_port,
                    uint32_t reserved)
{
    kiv_build_header(buffer, KIVP_DEV_ATTR_QRY, transaction_id);
    kivp_query r{};
    // A nonzero verify selects the ESI verification: request 0x1001 with query kind 0. Otherwise
    // it is the target query: 0x1002 with kind 2.
    store_be16(r.request_type, verify ? KIVP_QRY_ESI_VERIFY : KIVP_QRY_TARGETS);
    put_text(r.entity_name, entity_name);
    store_be32(r.query_kind, verify ? 0 : 2);
    kiv_convert_ip2binary(local_address, r.address, sizeof r.address);
    store_be16(r.local_port, local_port);
    store_be32(r.reserved, reserved);
    put_payload(buffer, r);
}

// While this stays null, kiv_send_PDU calls nothing.
void (*kiv_pdu_sent_hook)(uint16_t function_id) = nullptr;

int kiv_send_PDU(uint8_t *buffer, int sock)
{
    uint16_t pdu_length = 0;
    // The length is read raw in host order and stored back big-endian in the same bytes. For
    // example, 1428 gives a total of 1440 bytes.
    memcpy(&pdu_length, buffer + offsetof(kivp_header, pdu_length), sizeof pdu_length);
    store_be16(buffer + offsetof(kivp_header, pdu_length), pdu_length);
    size_t total = KIVP_HEADER_LEN + size_t {pdu_length};
    size_t done = 0;
    // The one thread that serves every interface must never wait on a peer
    // that does not read: each send takes what fits at once, and only
    // kiv_send_limit_ms in all is spent waiting for room.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kiv_send_limit_ms);
    while (done < total) {
        // A server that reset the connection must cost an error return,
        // not the packet process.
        ssize_t n = send(sock, buffer + done, total - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A partial send advances done and retries at once with the rest.
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN or EWOULDBLOCK, and a zero return, fall through to waiting for room.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            KIV_LOG(KIV_LOG_ERR, "Error Sending TCP request fd=%d, e=%d.\n\n", sock, errno);
            return -1;
        }
        // The remaining budget. If it is zero or less, or if poll times out, the send is given up.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p {sock, POLLOUT, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
            KIV_LOG(KIV_LOG_ERR,
                    "Peer of fd=%d has not read for %d ms; %zu of %zu bytes sent, connection "
                    "given up\n",
                    sock, kiv_send_limit_ms, done, total);
            // The descriptor itself is not closed here. Its reader sees the end of the stream.
            shutdown(sock, SHUT_RDWR);
            return -1;
        }
    }
    // Called only after every byte has been handed over, with the function id read back from the
    // buffer.
    if (kiv_pdu_sent_hook)
        kiv_pdu_sent_hook(load_be16(buffer + offsetof(kivp_header, function_id)));
    // done equals total here.
    return static_cast<int>(done);
}

// The default limit is one second.
int kiv_send_limit_ms = 1000;

void kiv_convert_ip2binary(const net_addr *address, uint8_t *out, size_t out_size)
{
    memset(out, 0, out_size);
    // A null address, or an output shorter than 16 bytes, leaves the output all zero.
    if (!address || out_size < 16)
        return;
    if (address->family == AF_INET) {
        out[10] = 0xFF;
        out[11] = 0xFF;
        memcpy(out + 12, address->addr, 4);
    } else if (address->family == AF_INET6) {
        memcpy(out, address->addr, 16);
    }
}

void net_get_mac_from_name(const char *ifname, uint8_t mac_out[6])
{
    memset(mac_out, 0, 6);
    if (!ifname)
        return;
    // This datagram socket only carries the ioctl, and unique_fd closes it on return.
    unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s)
        return;
    ifreq req{};
    // At most IFNAMSIZ - 1 bytes are copied, so the zeroed request keeps the name terminated.
    memcpy(req.ifr_name, ifname, strnlen(ifname, IFNAMSIZ - 1));
    if (ioctl(s.get(), SIOCGIFHWADDR, &req) == 0)
        memcpy(mac_out, req.ifr_hwaddr.sa_data, 6);
}
