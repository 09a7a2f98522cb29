// Who sent an administration datagram, as the supervisor decides it from
// the kernel's first unprivileged port and its table of UDP sockets (the
// text of /proc/net/udp). Whatever the table holds:
//   - a sender on another address than 127.0.0.1 is never heard;
//   - a port above the reserved range is never heard, one below the first
//     unprivileged port always is;
//   - otherwise a socket of another user on the sender's port (and address,
//     or any address) makes the sender refused, whatever else is listed;
//   - a root socket added on the port keeps a heard sender heard;
//   - a line that does not start with a slot number lists no socket,
//     however long it is: no part of it counts as a line of its own;
//   - a table listing only root's socket on the port lets the sender in.
//
// Input: the sender's port (2 bytes, little-endian, modulo 1100), flags
// (1 byte: bit 0 a sender on 10.0.0.1 instead of 127.0.0.1, bit 1 the
// first unprivileged port taken from the input as a length byte and text
// instead of "0", bits 2-7 how long the prefix of the unnumbered lines is,
// in steps of 20 characters), then the table's text.
#include <netinet/in.h>

#include <string>

#include "core/orla_admin.h"
#include "core/orla_paths.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

const std::string TABLE = "/udp";
const std::string PORT_START = "/port_start";

std::string socket_line(uint32_t addr, unsigned port, unsigned uid)
{
    char line[200];
    snprintf(line, sizeof line,
             "  99: %08X:%04X 00000000:0000 07 00000000:00000000 00:00000000 00000000 %5u        0 "
             "4242 2 0000000000000000 0\n",
             addr, port, uid);
    return line;
}

bool allowed_with(const sockaddr_in &from, std::string_view table)
{
    fuzz::scratch_tree &t = fuzz::scratch();
    t.write(TABLE, reinterpret_cast<const uint8_t *>(table.data()), table.size());
    return orla_admin_sender_allowed(&from, (t.root() + PORT_START).c_str(), (t.root() + TABLE).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const unsigned port = (data[0] | unsigned {data[1]} << 8) % 1100;
    const uint8_t flags = data[2];
    size_t at = 3;
    std::string start_text = "0\n";
    if (flags & 2) {
        size_t n = at < size ? data[at++] % 16 : 0;
        n = std::min(n, size - at);
        start_text.assign(reinterpret_cast<const char *>(data + at), n);
        at += n;
    }
    const size_t prefix = size_t {static_cast<uint8_t>(flags >> 2)} * 20 + 1;
    const std::string text(reinterpret_cast<const char *>(data + at), size - at);

    fuzz::scratch_tree &t = fuzz::scratch();
    t.write(PORT_START, reinterpret_cast<const uint8_t *>(start_text.data()), start_text.size());
    sockaddr_in from {};
    from.sin_family = AF_INET;
    from.sin_port = htons(static_cast<uint16_t>(port));
    from.sin_addr.s_addr = htonl((flags & 1) ? 0x0A000001u : INADDR_LOOPBACK);

    const bool allowed = allowed_with(from, text);
    const int start = orla_unprivileged_port_start((t.root() + PORT_START).c_str());
    FUZZ_CHECK(start >= 0);
    if (port > ORLA_ADMIN_PRIVILEGED_PORT_MAX || (flags & 1)) {
        FUZZ_CHECK(!allowed);
        return 0;
    }
    if (static_cast<int>(port) < start) {
        FUZZ_CHECK(allowed);
        return 0;
    }

    const std::string sep = text.empty() || text.back() == '\n' ? "" : "\n";
    const std::string own = socket_line(from.sin_addr.s_addr, port, 0);
    FUZZ_CHECK(!allowed_with(from, text + sep + socket_line(from.sin_addr.s_addr, port, 1000)));
    FUZZ_CHECK(!allowed_with(from, text + sep + socket_line(INADDR_ANY, port, 1000)));
    if (allowed)
        FUZZ_CHECK(allowed_with(from, text + sep + own));

    std::string unnumbered;
    size_t line = 0;
    while (line < text.size()) {
        size_t end = text.find('\n', line);
        end = end == std::string::npos ? text.size() : end + 1;
        unnumbered.append(prefix, 'x');
        unnumbered.append(text, line, end - line);
        line = end;
    }
    FUZZ_CHECK(!allowed_with(from, unnumbered));

    FUZZ_CHECK(allowed_with(from, "   sl  local_address rem_address   st\n" + own));
    return 0;
}
