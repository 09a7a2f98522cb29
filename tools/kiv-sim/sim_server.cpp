/*
 * Runs the simulated servers, each with a TCP listener and a UDP heartbeat socket, plus
 * connections accepted from hosts or opened towards them. The main loop builds its poll set with
 * sim_poll_set, hands each ready descriptor to sim_on_ready and calls sim_tick for timers, whose
 * return is the wait until the next deadline. read_conn cuts received bytes into PDUs, handle_pdu
 * logs and answers them, and queue_pdu applies armed corruption, delay, coalescing and splitting
 * before flush sends due chunks. A closed connection is only marked dead, and sim_tick erases it
 * at its end.
 */
#include "tools/kiv-sim/sim_server.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/orla_common.h"

namespace {
[[maybe_unused]] constexpr char kiv_unit[] = "sim_server";

sim_server &srv(sim_state *st, const sim_conn *c) { return st->servers[c->server]; }

void log_conn_event(sim_state *st, const sim_conn *c, const char *event, std::string_view detail = {})
{
    sim_json j = sim_log_begin(event, st->servers[c->server].cfg.name, c->id);
    j.str("peer", sim_addr_text(c->peer)).num("peer_port", c->peer_port);
    if (c->outbound)
        j.boolean("outbound", true);
    if (!detail.empty())
        j.str("detail", detail);
    sim_log_write(&st->log, j);
}

// Calling this twice is harmless because of the dead flag. The connection object stays in
// st->conns until sim_tick erases it, so a caller that still holds the pointer can test dead
// afterwards.
void close_conn(sim_state *st, sim_conn *c, const char *reason)
{
    if (c->dead)
        return;
    sim_json j = sim_log_begin("close", st->servers[c->server].cfg.name, c->id);
    j.str("reason", reason);
    if (!c->in.empty())
        j.num("unread_bytes", c->in.size());
    sim_log_write(&st->log, j);
    c->fd.reset();
    c->dead = true;
    c->registered = false;
    c->out.clear();
    c->out_bytes = 0;
}

void set_socket_opts(int fd)
{
    int one = 1;
    // Split and coalesced sends must reach the host as the segments we made.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

bool esi_duty(const sim_server &s, const sim_conn &c)
{
    // A zero interval turns ESI off. In listener mode ESI goes over the outbound connection opened
    // to the host's ESI port; otherwise it goes over the inbound connection once the host has
    // registered.
    if (s.cfg.esi_interval_ms == 0 || c.connecting || c.dead)
        return false;
    return s.cfg.listener ? (c.outbound && c.carries_esi) : (!c.outbound && c.registered);
}

bool scn_duty(const sim_server &s, const sim_conn &c)
{
    if (c.connecting || c.dead)
        return false;
    return s.cfg.listener ? (c.outbound && c.carries_scn) : (!c.outbound && c.registered);
}

// The NQN learned on this connection comes first, then the last one learned from any connection
// from the same host address; when there is neither, the result is empty.
std::string conn_nqn(const sim_state *st, const sim_conn *c)
{
    if (!c->port_nqn.empty())
        return c->port_nqn;
    auto it = st->nqn_by_host.find(sim_addr_text(c->peer));
    return it == st->nqn_by_host.end() ? std::string() : it->second;
}

void learn_nqn(sim_state *st, sim_conn *c, const std::string &nqn)
{
    if (nqn.empty())
        return;
    c->port_nqn = nqn;
    st->nqn_by_host[sim_addr_text(c->peer)] = nqn;
}

// Every chunk whose due time has passed is joined into one buffer and sent with one nonblocking
// send. An unsent tail goes back to the front of the queue, and want_write makes the poll set wait
// for POLLOUT before the next attempt.
void flush(sim_state *st, sim_conn *c, uint64_t now)
{
    if (c->dead || c->connecting)
        return;
    std::vector<uint8_t> batch;
    while (!c->out.empty() && c->out.front().due_ms <= now) {
        auto &b = c->out.front().bytes;
        batch.insert(batch.end(), b.begin(), b.end());
        c->out.pop_front();
    }
    if (batch.empty())
        return;
    ssize_t n = send(c->fd.get(), batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            close_conn(st, c, "send failed");
            return;
        }
        // A send that would block or was interrupted counts as zero bytes sent, so the whole batch
        // is put back.
        n = 0;
    }
    // out_bytes counts the bytes still queued, so only what the kernel accepted comes off it.
    c->out_bytes -= static_cast<size_t>(n);
    if (static_cast<size_t>(n) < batch.size()) {
        sim_chunk rest;
        rest.bytes.assign(batch.begin() + n, batch.end());
        c->out.push_front(std::move(rest));
        c->want_write = true;
    } else {
        c->want_write = false;
    }
}

// Applies the server's armed one-shot corruption; returns its name or null.
const char *corrupt(sim_server &s, std::vector<uint8_t> &pdu, bool is_query_rsp)
{
    // The corruption is one-shot and is disarmed before it is applied. bad_count waits for a query
    // response: any other PDU passes unchanged and leaves it armed.
    sim_malformed m = s.cfg.malformed;
    if (m == sim_malformed::none || (m == sim_malformed::bad_count && !is_query_rsp))
        return nullptr;
    s.cfg.malformed = sim_malformed::none;
    switch (m) {
    case sim_malformed::short_header: pdu.resize(7); break;
    case sim_malformed::overlength: {
        // The length field is raised by 1000 and held at 0xFFFF, since it has 16 bits: a length of
        // 40 becomes 1040, while 65000 becomes 65535.
        uint32_t len = sim_be16(&pdu[4]) + 1000u;
        sim_put_be16(&pdu[4], static_cast<uint16_t>(len > 0xFFFF ? 0xFFFF : len));
        break;
    }
    case sim_malformed::oversized:
        // The PDU is padded with zeros to the largest length the field can state, and the field is
        // set to match.
        pdu.resize(SIM_HDR_LEN + 0xFFFF, 0);
        sim_put_be16(&pdu[4], 0xFFFF);
        break;
    case sim_malformed::bad_count:
        // More groups than present, and the first group claiming more
        // entries than the PDU holds.
        sim_put_be32(&pdu[20], sim_be32(&pdu[20]) + 3);
        // The first group's entry count sits at offset 40, so it is raised only when the PDU is
        // long enough to hold those four bytes.
        if (pdu.size() >= 44)
            sim_put_be32(&pdu[40], sim_be32(&pdu[40]) + 5);
        break;
    case sim_malformed::none: break;
    }
    return sim_malformed_name(m);
}

void queue_pdu(sim_state *st, sim_conn *c, std::vector<uint8_t> pdu, bool is_response, bool is_query_rsp = false)
{
    if (c->dead)
        return;
    sim_server &s = srv(st, c);
    uint64_t now = sim_now_ms();
    sim_hdr h;
    // The header is decoded before corrupt runs, so the log shows the function and id the PDU
    // carried before it was damaged.
    sim_hdr_decode(pdu.data(), pdu.size(), &h);
    const char *fault = corrupt(s, pdu, is_query_rsp);
    sim_json j = sim_log_begin("sent", s.cfg.name, c->id);
    j.num("fid", h.function_id).num("xid", h.xid).num("bytes", pdu.size());
    if (fault)
        j.str("malformed", fault);
    sim_log_write(&st->log, j);

    // Only responses wait delay_ms; SCN and ESI that the server sends on its own are due at once.
    uint64_t due = now + (is_response ? s.cfg.delay_ms : 0);
    if (s.cfg.coalesce_ms > 0) {
        // The first PDU opens a hold window of coalesce_ms, and every PDU queued before the window
        // ends gets the same due time, so they leave in one send.
        if (c->hold_until_ms <= now)
            c->hold_until_ms = now + s.cfg.coalesce_ms;
        due = std::max(due, c->hold_until_ms);
    }
    // Never overtake what is already queued.
    if (!c->out.empty())
        due = std::max(due, c->out.back().due_ms);
    c->out_bytes += pdu.size();
    if (s.cfg.split && pdu.size() > 1) {
        // Segments of split_size bytes, or two halves; each one split_gap
        // after the one before, so that they reach the host apart.
        size_t seg = s.cfg.split_size > 0 ? s.cfg.split_size : pdu.size() / 2;
        for (size_t at = 0; at < pdu.size(); at += seg) {
            // When splitting into halves, the second segment takes all remaining bytes, so 101
            // bytes give 50 and 51 and no third piece of one byte.
            if (s.cfg.split_size == 0 && at > 0)
                seg = pdu.size() - at;
            sim_chunk part;
            part.due_ms = due;
            size_t end = std::min(pdu.size(), at + seg);
            part.bytes.assign(pdu.begin() + static_cast<long>(at), pdu.begin() + static_cast<long>(end));
            c->out.push_back(std::move(part));
            due += s.cfg.split_gap_ms;
        }
    } else {
        sim_chunk a;
        a.due_ms = due;
        a.bytes = std::move(pdu);
        c->out.push_back(std::move(a));
    }
    // The limit is checked after this PDU has been counted, and closing discards everything that
    // was queued.
    if (c->out_bytes > SIM_MAX_OUT_BYTES) {
        close_conn(st, c, "host does not read");
        return;
    }
    // While want_write is set, earlier bytes wait for POLLOUT; sending now would put these bytes
    // ahead of them, so sim_on_ready flushes later instead.
    if (!c->want_write)
        flush(st, c, now);
}

// Keeps only the last SIM_KEEP_SENT PDUs that the server sent on its own, so that check_answer can
// find the request a host response answers.
void remember_sent(sim_conn *c, const std::vector<uint8_t> &pdu)
{
    c->sent.push_back(pdu);
    if (c->sent.size() > SIM_KEEP_SENT)
        c->sent.pop_front();
}

void send_esi(sim_state *st, sim_conn *c)
{
    // The id is taken before it is incremented, so every ESI on this connection carries a new id.
    std::vector<uint8_t> pdu = sim_enc_esi(c->next_xid++, c->entity_name, c->host_addr16, c->host_port);
    remember_sent(c, pdu);
    queue_pdu(st, c, std::move(pdu), false);
}

// The bounds check comes first, so a stored PDU that is too short gives false instead of reading
// past its end.
bool same_bytes(const std::vector<uint8_t> &a, size_t aoff, const uint8_t *b, size_t len)
{
    return aoff + len <= a.size() && memcmp(&a[aoff], b, len) == 0;
}

// An SCN or ESI response: find what it answers and whether it copied the
// ranges it must copy. The host answers with the id's bytes exchanged.
void check_answer(const sim_conn *c, const uint8_t *p, size_t n, const sim_request &r, sim_json &j)
{
    // Sent PDUs are searched newest first, matching the function at offset 2 and the id at offset
    // 8 either as sent or with its bytes exchanged; the first match wins. An answer with id 0x1234
    // matches a sent id of 0x3412 and is logged with xid_swapped true.
    uint16_t fid = r.kind == sim_kind::scn_rsp ? SIM_FN_SCN : SIM_FN_ESI;
    uint16_t xid = r.hdr.xid;
    uint16_t swapped = static_cast<uint16_t>(xid << 8 | xid >> 8);
    const std::vector<uint8_t> *orig = nullptr;
    bool was_swapped = false;
    for (auto it = c->sent.rbegin(); it != c->sent.rend() && !orig; ++it) {
        if (sim_be16(&(*it)[2]) != fid)
            continue;
        uint16_t sx = sim_be16(&(*it)[8]);
        if (sx == swapped) {
            orig = &*it;
            was_swapped = true;
        } else if (sx == xid) {
            orig = &*it;
        }
    }
    if (!orig) {
        j.boolean("unsolicited", true);
        return;
    }
    j.num("answers_xid", sim_be16(&(*orig)[8])).boolean("xid_swapped", was_swapped);
    bool match;
    // An SCN answer must repeat both 256-byte ranges at the same offsets as the request. An ESI
    // answer carries its ranges 4 bytes later than the ESI did: 16 to 20, 272 to 276 and 288 to
    // 292.
    if (fid == SIM_FN_SCN) {
        match = n >= SIM_SCN_LEN && same_bytes(*orig, 20, p + 20, 256) && same_bytes(*orig, 280, p + 280, 256);
    } else {
        match = n >= SIM_ESI_LEN && same_bytes(*orig, 16, p + 20, 256) && same_bytes(*orig, 272, p + 276, 16) &&
                same_bytes(*orig, 288, p + 292, 2);
    }
    j.boolean("copies_match", match);
}

void open_esi_timer(sim_state *st, sim_conn *c)
{
    c->next_esi_ms = sim_now_ms() + srv(st, c).cfg.esi_interval_ms;
}

// The host stamps its SCN and ESI responses with its clock (seconds since
// 1970, low 32 bits); a host that leaves the field zero or fills it with
// anything else must not pass.
void check_answer_time(const uint8_t *p, size_t n, sim_request &r)
{
    if (n < 20)
        return;
    uint32_t sent = sim_be32(p + 16);
    auto now = static_cast<uint32_t>(time(nullptr));
    // The difference wraps in 32 bits and is read as signed, so a stamp three seconds before now
    // gives -3 and not a value near four billion.
    auto diff = static_cast<int32_t>(sent - now);
    if (diff > static_cast<int32_t>(SIM_TIME_SLACK_S) || diff < -static_cast<int32_t>(SIM_TIME_SLACK_S))
        r.problems.push_back("time " + std::to_string(sent) + " is " + std::to_string(diff) +
                             " s away from now (" + std::to_string(now) + ")");
}

void handle_pdu(sim_state *st, sim_conn *c, const uint8_t *p, size_t n)
{
    // A PDU that cannot be decoded is neither logged nor answered.
    sim_request r;
    if (sim_decode_request(p, n, &r) != 0)
        return;
    if (r.kind == sim_kind::scn_rsp || r.kind == sim_kind::esi_rsp)
        check_answer_time(p, n, r);
    sim_server &s = srv(st, c);
    sim_json j = sim_log_begin("pdu", s.cfg.name, c->id);
    j.str("peer", sim_addr_text(c->peer));
    sim_json_request(j, r);
    if (r.kind == sim_kind::scn_rsp || r.kind == sim_kind::esi_rsp)
        check_answer(c, p, n, r, j);
    sim_log_write(&st->log, j);

    // drop_on is one-shot: it is cleared, and the connection closes without any reply to this PDU.
    if (s.cfg.drop_on != sim_kind::unknown && s.cfg.drop_on == r.kind) {
        s.cfg.drop_on = sim_kind::unknown;
        close_conn(st, c, "drop_on");
        return;
    }
    // A muted server still logs every PDU it receives but sends no reply.
    if (s.cfg.mute)
        return;
    uint16_t xid = r.hdr.xid;
    // The configured entity name takes precedence; without one, the reply echoes the name the host
    // sent.
    auto name_for = [&]() { return s.cfg.entity_name.empty() ? sim_req_text(r, "entity_name") : s.cfg.entity_name; };
    switch (r.kind) {
    case sim_kind::basic_reg: {
        c->entity_name = sim_req_text(r, "entity_name");
        learn_nqn(st, c, sim_req_text(r, "port_nqn"));
        // For a basic registration the host's address comes from the TCP peer. A failover
        // registration reads it from its address field and keeps the earlier value when that field
        // does not parse.
        sim_addr_to16(c->peer, c->host_addr16);
        c->host_port = static_cast<uint16_t>(sim_req_num(r, "local_port"));
        queue_pdu(st, c, sim_enc_reg_rsp(xid, s.cfg.basic_status, SIM_REQ_BASIC, name_for()), true);
        if (s.cfg.basic_status == 0) {
            c->registered = true;
            open_esi_timer(st, c);
            // In listener mode a successful basic registration makes the server connect back to
            // the host's ESI and SCN ports.
            if (s.cfg.listener)
                sim_listener_connect(st, c->server, c->peer);
        }
        break;
    }
    case sim_kind::ext_reg:
        learn_nqn(st, c, sim_req_text(r, "port_nqn"));
        queue_pdu(st, c, sim_enc_reg_rsp(xid, s.cfg.ext_status, SIM_REQ_EXT, name_for()), true);
        break;
    case sim_kind::failover_reg: {
        c->entity_name = sim_req_text(r, "entity_name");
        sim_addr a;
        if (sim_addr_parse(sim_req_text(r, "address"), &a) == 0)
            sim_addr_to16(a, c->host_addr16);
        c->host_port = static_cast<uint16_t>(sim_req_num(r, "local_port"));
        queue_pdu(st, c, sim_enc_reg_rsp(xid, s.cfg.failover_status, SIM_REQ_FAILOVER, name_for()), true);
        if (s.cfg.failover_status == 0) {
            c->registered = true;
            open_esi_timer(st, c);
        }
        break;
    }
    case sim_kind::dereg:
        queue_pdu(st, c, sim_enc_status_rsp(SIM_FN_DEREG | SIM_FN_RSP, xid, s.cfg.dereg_status), true);
        // Clearing registered ends the ESI and SCN duties of an inbound connection.
        if (s.cfg.dereg_status == 0)
            c->registered = false;
        break;
    case sim_kind::scn_reg:
        learn_nqn(st, c, sim_req_text(r, "port_nqn"));
        queue_pdu(st, c, sim_enc_status_rsp(SIM_FN_SCN_REG | SIM_FN_RSP, xid, s.cfg.scn_reg_status), true);
        break;
    case sim_kind::query_targets: {
        std::vector<sim_target_group> groups;
        // When the query status is not zero, the response carries no groups.
        if (s.cfg.query_status == 0)
            groups = sim_targets_for(st, c->server, conn_nqn(st, c));
        // The last argument marks this as a query response, which is the only kind bad_count
        // corruption can apply to.
        queue_pdu(st, c, sim_enc_query_rsp(xid, s.cfg.query_status, groups), true, true);
        break;
    }
    case sim_kind::query_verify:
        queue_pdu(st, c, sim_enc_query_rsp(xid, s.cfg.verify_status, {}), true, true);
        break;
    default:
        // Unknown kinds and the host's answers to SCN and ESI need no reply.
        break;
    }
}

void read_conn(sim_state *st, sim_conn *c)
{
    uint8_t buf[16384];
    ssize_t n = recv(c->fd.get(), buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        close_conn(st, c, "receive failed");
        return;
    }
    if (n == 0) {
        close_conn(st, c, "closed by host");
        return;
    }
    c->last_heard_ms = sim_now_ms();
    c->in.insert(c->in.end(), buf, buf + n);
    size_t off = 0;
    // Each PDU is SIM_HDR_LEN bytes plus the 16-bit length at offset 4, so a length field of 100
    // means SIM_HDR_LEN + 100 bytes. The loop stops on a partial header or a partial PDU and keeps
    // the rest for the next read. It also stops when handle_pdu has closed the connection.
    while (!c->dead && c->in.size() - off >= SIM_HDR_LEN) {
        size_t total = SIM_HDR_LEN + sim_be16(&c->in[off + 4]);
        // The stated length is checked before waiting for the body, so an excessive claim closes
        // the connection at once instead of being buffered.
        if (total > SIM_MAX_IN_PDU) {
            sim_json j = sim_log_begin("oversized", srv(st, c).cfg.name, c->id);
            j.num("fid", sim_be16(&c->in[off + 2])).num("pdu_length", total - SIM_HDR_LEN);
            sim_log_write(&st->log, j);
            close_conn(st, c, "oversized PDU");
            return;
        }
        if (c->in.size() - off < total)
            break;
        handle_pdu(st, c, &c->in[off], total);
        off += total;
    }
    // Consumed bytes are erased in one step after the loop; a connection that has closed skips
    // this step because its input will not be read again.
    if (!c->dead)
        c->in.erase(c->in.begin(), c->in.begin() + static_cast<long>(off));
}

void finish_connect(sim_state *st, sim_conn *c)
{
    int err = 0;
    socklen_t len = sizeof(err);
    // SO_ERROR holds the outcome of the nonblocking connect; if getsockopt itself fails, its errno
    // is used in its place.
    if (getsockopt(c->fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err != 0) {
        log_conn_event(st, c, "connect_failed", strerror(err));
        close_conn(st, c, "connect failed");
        return;
    }
    c->connecting = false;
    log_conn_event(st, c, "connected");
    open_esi_timer(st, c);
    // flush skips a connection while it is connecting, so anything queued during the connect goes
    // out here.
    flush(st, c, sim_now_ms());
}

void accept_conn(sim_state *st, size_t si)
{
    sockaddr_storage ss {};
    socklen_t len = sizeof(ss);
    int fd = accept4(st->servers[si].listen_fd.get(), reinterpret_cast<sockaddr *>(&ss), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // owner closes the accepted socket when the connection is refused below.
    unique_fd owner(fd);
    size_t live = 0;
    for (const auto &c : st->conns)
        live += c->dead ? 0 : 1;
    // Dead connections that sim_tick has not yet erased do not count towards the limit.
    if (live >= SIM_MAX_CONNS) {
        sim_json j = sim_log_begin("refused", st->servers[si].cfg.name, 0);
        j.str("reason", "too many connections");
        sim_log_write(&st->log, j);
        return;
    }
    set_socket_opts(fd);
    auto c = std::make_unique<sim_conn>();
    c->id = st->next_conn_id++;
    c->fd = std::move(owner);
    c->server = si;
    c->last_heard_ms = sim_now_ms();
    sim_addr_from_sockaddr(ss, &c->peer, &c->peer_port);
    log_conn_event(st, c.get(), "accept");
    st->conns.push_back(std::move(c));
}

int open_udp(sim_server &s, std::string &err)
{
    // Binding port 0 lets the kernel choose the port; getsockname then reads it into udp_port,
    // which the heartbeats announce.
    unique_fd fd(socket(s.cfg.addr.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_storage ss;
    socklen_t len = sim_addr_sockaddr(s.cfg.addr, 0, &ss);
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        err = "server " + s.cfg.name + ": heartbeat socket on " + sim_addr_text(s.cfg.addr) + ": " + strerror(errno);
        return -1;
    }
    len = sizeof(ss);
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&ss), &len);
    sim_addr dummy;
    sim_addr_from_sockaddr(ss, &dummy, &s.udp_port);
    s.udp_fd = std::move(fd);
    return 0;
}

int open_listener(sim_server &s, std::string &err)
{
    unique_fd fd(socket(s.cfg.addr.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    sockaddr_storage ss;
    // When cfg.port is 0 the kernel picks the port, and getsockname below stores the real one in
    // tcp_port.
    socklen_t len = sim_addr_sockaddr(s.cfg.addr, s.cfg.port, &ss);
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd.get(), 16) != 0) {
        err = "server " + s.cfg.name + ": listening on " + sim_addr_text(s.cfg.addr) + " port " +
              std::to_string(s.cfg.port) + ": " + strerror(errno);
        return -1;
    }
    len = sizeof(ss);
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&ss), &len);
    sim_addr dummy;
    sim_addr_from_sockaddr(ss, &dummy, &s.tcp_port);
    s.listen_fd = std::move(fd);
    return 0;
}

// hb_period_ms sets how often heartbeats go out, and when it is 0 hb_interval_ms is used instead;
// with both 0 sim_tick sends none.
uint32_t hb_period(const sim_server &s) { return s.cfg.hb_period_ms ? s.cfg.hb_period_ms : s.cfg.hb_interval_ms; }

}  // namespace

uint64_t sim_now_ms()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock keeps timers steady when the wall clock is changed.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int sim_state_init(sim_state *st, const sim_config &cfg, std::string &err)
{
    st->hosts = cfg.hosts;
    st->heartbeat_port = cfg.heartbeat_port;
    st->idle_timeout_s = cfg.idle_timeout_s;
    st->targets = cfg.targets;
    st->servers.clear();
    st->servers.reserve(cfg.servers.size());
    uint64_t now = sim_now_ms();
    for (const auto &sc : cfg.servers) {
        sim_server s;
        s.cfg = sc;
        // On failure err names the server and the socket, and the function returns without adding
        // that server.
        if (open_listener(s, err) != 0 || open_udp(s, err) != 0)
            return -1;
        s.next_hb_ms = now;  // the first heartbeat goes out at once
        st->servers.push_back(std::move(s));
    }
    return 0;
}

void sim_poll_set(const sim_state *st, std::vector<pollfd> &fds, std::vector<sim_pollref> &refs)
{
    for (size_t i = 0; i < st->servers.size(); ++i) {
        fds.push_back({st->servers[i].listen_fd.get(), POLLIN, 0});
        sim_pollref r;
        r.listener = true;
        r.server = i;
        refs.push_back(r);
    }
    // refs is filled in step with fds, so the same index links a poll result to its listener or
    // connection. A connection that is still connecting waits only for POLLOUT, which signals that
    // the connect has finished.
    for (const auto &c : st->conns) {
        if (c->dead)
            continue;
        short ev = POLLIN;
        if (c->connecting)
            ev = POLLOUT;
        else if (c->want_write)
            ev |= POLLOUT;
        fds.push_back({c->fd.get(), ev, 0});
        sim_pollref r;
        r.server = c->server;
        r.conn_id = c->id;
        refs.push_back(r);
    }
}

void sim_on_ready(sim_state *st, const sim_pollref &ref, short revents)
{
    if (ref.listener) {
        accept_conn(st, ref.server);
        return;
    }
    // The connection is looked up by id because close and erase can happen between building the
    // poll set and handling its results.
    sim_conn *c = sim_find_conn(st, ref.conn_id);
    if (!c || c->dead)
        return;
    if (c->connecting) {
        finish_connect(st, c);
        return;
    }
    // want_write is cleared before flushing; flush sets it again if part of the batch is still
    // unsent.
    if (revents & POLLOUT) {
        c->want_write = false;
        flush(st, c, sim_now_ms());
    }
    if (!c->dead && (revents & (POLLIN | POLLHUP | POLLERR)))
        read_conn(st, c);
}

int sim_tick(sim_state *st, uint64_t now)
{
    // next starts one second ahead, so the caller wakes at least once a second even with no timer
    // due.
    uint64_t next = now + 1000;
    for (size_t i = 0; i < st->servers.size(); ++i) {
        sim_server &s = st->servers[i];
        uint32_t period = hb_period(s);
        if (s.cfg.hb_paused || period == 0)
            continue;
        if (s.next_hb_ms <= now) {
            sim_heartbeat_now(st, i, -1);
            // Adding the period to the scheduled time keeps a steady rhythm: with period 1000, due
            // at 5000 and now 5003, the next one is due at 6000.
            s.next_hb_ms += period;
            if (s.next_hb_ms <= now)  // after a stall, do not send a burst
                s.next_hb_ms = now + period;
        }
        next = std::min(next, s.next_hb_ms);
    }
    // Index loop: sending may add connections (listener mode).
    for (size_t k = 0; k < st->conns.size(); ++k) {
        sim_conn *c = st->conns[k].get();
        sim_server &s = srv(st, c);
        if (esi_duty(s, *c) && !s.cfg.esi_paused) {
            if (c->next_esi_ms <= now) {
                send_esi(st, c);
                c->next_esi_ms = now + s.cfg.esi_interval_ms;
            }
            next = std::min(next, c->next_esi_ms);
        }
        // The idle timeout applies only to inbound connections; last_heard_ms is renewed on every
        // successful read.
        if (!c->dead && !c->outbound && st->idle_timeout_s != 0) {
            uint64_t idle_end = c->last_heard_ms + uint64_t {st->idle_timeout_s} * 1000;
            if (idle_end <= now)
                close_conn(st, c, "idle");
            else
                next = std::min(next, idle_end);
        }
        // A connection waiting for POLLOUT is left to sim_on_ready, so the tick does not send
        // around its pending bytes.
        if (!c->dead && !c->want_write && !c->out.empty()) {
            if (c->out.front().due_ms <= now)
                flush(st, c, now);
            if (!c->dead && !c->want_write && !c->out.empty())
                next = std::min(next, c->out.front().due_ms);
        }
    }
    st->conns.erase(std::remove_if(st->conns.begin(), st->conns.end(), [](const auto &c) { return c->dead; }),
                    st->conns.end());
    // With now 10000 and next 10250 the caller may wait 250 ms; a deadline already passed gives 0.
    return next <= now ? 0 : static_cast<int>(next - now);
}

int sim_find_server(const sim_state *st, std::string_view name)
{
    for (size_t i = 0; i < st->servers.size(); ++i)
        if (st->servers[i].cfg.name == name)
            return static_cast<int>(i);
    return -1;
}

sim_conn *sim_find_conn(sim_state *st, int id)
{
    for (auto &c : st->conns)
        if (c->id == id)
            return c.get();
    return nullptr;
}

void sim_heartbeat_now(sim_state *st, size_t si, int64_t counter)
{
    sim_server &s = st->servers[si];
    std::vector<sim_backup_rec> backups;
    for (const auto &o : st->servers) {
        if (&o == &s)
            continue;
        // In auto mode the backups are every other server with the same nonzero vfid; otherwise
        // they are the servers named in the backups list. At most SIM_HB_MAX_BACKUPS are taken, in
        // server order.
        bool listed = s.cfg.backups_auto ? (s.cfg.vfid != 0 && o.cfg.vfid == s.cfg.vfid)
                                         : std::find(s.cfg.backups.begin(), s.cfg.backups.end(), o.cfg.name) !=
                                               s.cfg.backups.end();
        if (listed && backups.size() < SIM_HB_MAX_BACKUPS)
            backups.push_back({o.cfg.addr, o.tcp_port});
    }
    uint32_t ctr;
    // A negative counter uses the running counter, which skips 0 when it wraps. An explicit
    // counter is sent as given and leaves the running counter where it was.
    if (counter < 0) {
        ctr = s.hb_counter++;
        if (s.hb_counter == 0)  // 0 is only ever sent on purpose
            s.hb_counter = 1;
    } else {
        ctr = static_cast<uint32_t>(counter);
    }
    std::vector<uint8_t> pdu =
        sim_enc_heartbeat(s.cfg.addr, s.udp_port, s.tcp_port, s.cfg.hb_interval_ms, ctr, backups, s.cfg.vfid);
    // A server's own host list replaces the global one, and hosts of the other address family are
    // skipped.
    const std::vector<sim_addr> &hosts = s.cfg.hosts.empty() ? st->hosts : s.cfg.hosts;
    int sent = 0;
    int failure = 0;  // the last send's error: why a host heard nothing
    for (const auto &h : hosts) {
        if (h.family != s.cfg.addr.family)
            continue;
        sockaddr_storage ss;
        socklen_t len = sim_addr_sockaddr(h, st->heartbeat_port, &ss);
        // A host counts as reached only when the whole datagram was accepted.
        if (sendto(s.udp_fd.get(), pdu.data(), pdu.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&ss), len) ==
            static_cast<ssize_t>(pdu.size()))
            ++sent;
        else
            failure = errno;
    }
    sim_json j = sim_log_begin("heartbeat", s.cfg.name, 0);
    j.num("counter", ctr).num("vfid", s.cfg.vfid).num("backups", backups.size()).num("hosts", sent);
    if (failure)
        j.str("error", strerror(failure));
    sim_log_write(&st->log, j);
}

int sim_send_scn(sim_state *st, size_t si, uint32_t bitmap, std::string_view node, uint32_t dd_id)
{
    int count = 0;
    sim_server &s = st->servers[si];
    for (size_t k = 0; k < st->conns.size(); ++k) {
        sim_conn *c = st->conns[k].get();
        if (c->server != si || !scn_duty(s, *c))
            continue;
        // With no node given, each connection gets an SCN naming its own NQN.
        std::string target = node.empty() ? conn_nqn(st, c) : std::string(node);
        std::vector<uint8_t> pdu = sim_enc_scn(c->next_xid++, bitmap, s.cfg.entity_name, target, dd_id);
        remember_sent(c, pdu);
        queue_pdu(st, c, std::move(pdu), false);
        ++count;
    }
    return count;
}

int sim_send_esi_now(sim_state *st, size_t si)
{
    int count = 0;
    sim_server &s = st->servers[si];
    for (size_t k = 0; k < st->conns.size(); ++k) {
        sim_conn *c = st->conns[k].get();
        // This is the same test as esi_duty but without the interval and pause checks, so a forced
        // ESI goes out even when timed ESI is off.
        bool duty = s.cfg.listener ? (c->outbound && c->carries_esi && !c->connecting) : (!c->outbound && c->registered);
        if (c->server != si || c->dead || !duty)
            continue;
        send_esi(st, c);
        ++count;
    }
    return count;
}

int sim_drop(sim_state *st, size_t si, int conn_id)
{
    int count = 0;
    for (auto &c : st->conns) {
        // A conn_id of 0 or less drops every live connection of the server.
        if (c->server != si || c->dead || (conn_id > 0 && c->id != conn_id))
            continue;
        close_conn(st, c.get(), "dropped");
        ++count;
    }
    return count;
}

int sim_listener_connect(sim_state *st, size_t si, const sim_addr &host)
{
    sim_server &s = st->servers[si];
    // A host of the other address family gets no connections, and the result is 0.
    if (host.family != s.cfg.addr.family)
        return 0;
    // The registration that led here knows the host's names.
    const sim_conn *from = nullptr;
    for (const auto &c : st->conns)
        if (!c->dead && c->server == si && !c->outbound && c->registered && sim_addr_equal(c->peer, host))
            from = c.get();
    // The ESI port is tried first, then the SCN port; when both are the same, one connection is
    // opened and carries both, since carries_esi and carries_scn are then both set.
    uint16_t ports[2] = {s.cfg.esi_port, s.cfg.scn_port};
    int started = 0;
    for (int i = 0; i < 2; ++i) {
        uint16_t port = ports[i];
        if (port == 0 || (i == 1 && port == ports[0]))
            continue;
        bool have = false;
        // No second connection is opened while a live outbound one to the same host and port
        // exists.
        for (const auto &c : st->conns)
            have = have || (!c->dead && c->server == si && c->outbound && c->peer_port == port &&
                             sim_addr_equal(c->peer, host));
        if (have)
            continue;
        unique_fd fd(socket(host.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_storage local, remote;
        // The local side is bound to the server's address with port 0, so the host sees the
        // connection come from that address.
        socklen_t llen = sim_addr_sockaddr(s.cfg.addr, 0, &local);
        socklen_t rlen = sim_addr_sockaddr(host, port, &remote);
        auto c = std::make_unique<sim_conn>();
        c->id = st->next_conn_id++;
        c->server = si;
        c->outbound = true;
        c->last_heard_ms = sim_now_ms();
        c->peer = host;
        c->peer_port = port;
        c->carries_esi = port == s.cfg.esi_port;
        c->carries_scn = port == s.cfg.scn_port;
        // The registration's entity name, NQN, address and port are copied; without a registration
        // only the host address is taken from its IP.
        if (from) {
            c->entity_name = from->entity_name;
            c->port_nqn = from->port_nqn;
            memcpy(c->host_addr16, from->host_addr16, 16);
            c->host_port = from->host_port;
        } else {
            sim_addr_to16(host, c->host_addr16);
        }
        // On failure the event is logged under the new id and the connection object is discarded;
        // the id stays used.
        if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&local), llen) != 0) {
            log_conn_event(st, c.get(), "connect_failed", strerror(errno));
            continue;
        }
        set_socket_opts(fd.get());
        int rc = connect(fd.get(), reinterpret_cast<sockaddr *>(&remote), rlen);
        if (rc != 0 && errno != EINPROGRESS) {
            log_conn_event(st, c.get(), "connect_failed", strerror(errno));
            continue;
        }
        c->fd = std::move(fd);
        // A return of 0 means the connect finished at once; otherwise it is in progress and
        // finish_connect completes it when POLLOUT arrives.
        c->connecting = rc != 0;
        log_conn_event(st, c.get(), "connect");
        if (!c->connecting) {
            log_conn_event(st, c.get(), "connected");
            open_esi_timer(st, c.get());
        }
        st->conns.push_back(std::move(c));
        ++started;
    }
    return started;
}

void sim_timers_changed(sim_state *st, size_t si)
{
    uint64_t now = sim_now_ms();
    sim_server &s = st->servers[si];
    // Timers restart from now, so a new interval takes effect at once rather than after the old
    // deadline.
    s.next_hb_ms = now + hb_period(s);
    for (auto &c : st->conns)
        if (c->server == si)
            c->next_esi_ms = now + s.cfg.esi_interval_ms;
}

std::vector<sim_target_group> sim_targets_for(const sim_state *st, size_t si, std::string_view nqn)
{
    const std::string &sname = st->servers[si].cfg.name;
    std::vector<sim_target_group> groups;
    for (const auto &t : st->targets) {
        // A target that lists no servers is served by every server. A target with no zone is
        // visible to every host; a zoned one needs the host's NQN in its zone, so a host with no
        // NQN sees only unzoned targets.
        bool served = t.servers.empty() || std::find(t.servers.begin(), t.servers.end(), sname) != t.servers.end();
        bool zoned = t.zone.empty() || (!nqn.empty() && std::find(t.zone.begin(), t.zone.end(), nqn) != t.zone.end());
        if (!served || !zoned)
            continue;
        // Targets with the same group id share one group, and each portal of a target adds one
        // entry to it.
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto &x) { return x.id == t.group; });
        if (g == groups.end()) {
            groups.push_back({t.group, {}});
            g = groups.end() - 1;
        }
        for (const auto &p : t.portals)
            g->entries.push_back({p.addr, p.port, t.nqn, t.io_queue_size});
    }
    // Groups come out in ascending id order, and each group's entries keep the order of the
    // targets.
    std::stable_sort(groups.begin(), groups.end(), [](const auto &a, const auto &b) { return a.id < b.id; });
    return groups;
}

std::string sim_status_text(const sim_state *st)
{
    std::string out;
    for (const auto &s : st->servers) {
        out += "server " + s.cfg.name + " address=" + sim_addr_text(s.cfg.addr) + " tcp=" +
               std::to_string(s.tcp_port) + " udp=" + std::to_string(s.udp_port) + " vfid=" +
               std::to_string(s.cfg.vfid) + " hb_counter=" + std::to_string(s.hb_counter) +
               " heartbeat=" + (s.cfg.hb_paused ? "paused" : "on") + " esi=" + (s.cfg.esi_paused ? "paused" : "on") +
               " listener=" + (s.cfg.listener ? "yes" : "no") + " mute=" + (s.cfg.mute ? "yes" : "no") +
               " delay=" + std::to_string(s.cfg.delay_ms) + " split=" + (s.cfg.split ? "yes" : "no") +
               " split_size=" + std::to_string(s.cfg.split_size) +
               " coalesce=" + std::to_string(s.cfg.coalesce_ms) + " malformed=" + sim_malformed_name(s.cfg.malformed) +
               "\n";
    }
    for (const auto &c : st->conns) {
        if (c->dead)
            continue;
        out += "conn " + std::to_string(c->id) + " server=" + st->servers[c->server].cfg.name +
               " peer=" + sim_addr_text(c->peer) + ":" + std::to_string(c->peer_port) +
               " outbound=" + (c->outbound ? "yes" : "no") + " connecting=" + (c->connecting ? "yes" : "no") +
               " registered=" + (c->registered ? "yes" : "no") + " nqn=" + c->port_nqn + "\n";
    }
    return out;
}

void sim_close_all(sim_state *st)
{
    for (auto &c : st->conns)
        close_conn(st, c.get(), "simulator ends");
    // Every connection has been closed and logged above; clearing the vector then destroys the
    // objects.
    st->conns.clear();
}
