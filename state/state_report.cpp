// The status report that kivadm query prints, and its reply record.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/orla_common.h"
#include "core/orla_io.h"
#include "core/orlad.h"
#include "state/orla_state.h"
#include "state/state_view.h"

namespace {
constexpr char kiv_unit[] = "orla_state";

// Each state prints every state it has passed; the last two print nothing.
const char *status_text(uint16_t state)
{
    // Only the six states up to DT_RECEIVED have text; any other value, such as a transient or
    // unknown state, maps to the empty string.
    switch (state) {
    case STATE_ACTIVATED: return " ACTIVATED\n";
    case STATE_DISCOVERED: return " ACTIVATED DISCOVERED\n";
    case STATE_BASIC_REGISTERED: return " ACTIVATED DISCOVERED BASIC_REGISTERED\n";
    case STATE_EXTEND_REGISTERED:
        return " ACTIVATED DISCOVERED BASIC_REGISTERED EXTEND_REGISTERED\n";
    case STATE_SCN_REGISTRED:
        return " ACTIVATED DISCOVERED BASIC_REGISTERED EXTEND_REGISTERED SCN_REGISTRED\n";
    case STATE_DT_RECEIVED:
        return " ACTIVATED DISCOVERED BASIC_REGISTERED EXTEND_REGISTERED SCN_REGISTRED "
               "DT_RECEIVED\n";
    default: return "";
    }
}

// Writes the whole fixed-size record, not just data_len bytes. A failed write is only logged, so
// that querier gets no reply from this call.
void send_status_reply(const ctl_msg_large &reply)
{
    if (orla_write_full(main_pipe[1], &reply, sizeof(reply)) != 0)
        KIV_LOG(KIV_LOG_ERR, "Can't send the status reply: %s\n", strerror(errno));
}

}  // namespace

// Prints one block per interface in list order and always returns 0; an empty list gives the
// single line below.
int state_query_ifaces(FILE *out, const state_iface *list)
{
    if (!list) {
        fputs("No interfaces in list.\n", out);
        return 0;
    }
    for (const state_iface *i = list; i; i = i->next) {
        // The note appears unless both flags are set; a server that is connected but not alive
        // still counts as no connection.
        const bool connected = i->server_connected && i->server_alive;
        fprintf(out, "Interface: %.16s%s", i->ifname,
                connected ? "" : " (No KIV server connection in Network)");
        fprintf(out, "\n\t");
        // The %.*s precision bounds each read to its fixed field, so a field that fills its array
        // without a terminator is still printed safely.
        fprintf(out, "NQN ( IP ): %.*s ( %.*s )\n", static_cast<int>(sizeof(i->port_nqn)),
                i->port_nqn, static_cast<int>(sizeof(i->ip)), i->ip);
        fprintf(out, "\tKIV server_ip: %.*s\n", static_cast<int>(sizeof(i->server_ip)),
                i->server_ip);
        fprintf(out, "\tStatus:%s", status_text(i->state));
        fprintf(out, "\tTargets:\n");
        // Both bounds are checked, so a targets_count above STATE_MAX_BINDINGS never reads past
        // the table. Null slots are skipped, and a target held in two slots is printed twice.
        for (int slot = 0; slot < i->targets_count && slot < STATE_MAX_BINDINGS; ++slot) {
            const state_target *t = i->si_state.targets[slot];
            if (t)
                fprintf(out, "\t\t%.*s\n", static_cast<int>(sizeof(t->name)), t->name);
        }
    }
    return 0;
}

// Zeroes the reply, echoes the first ORLA_STATUS_ECHO_LEN bytes of the query's data, and then puts
// the text after them; data_len counts the echo, the text and its terminator.
int state_build_status_reply(const ctl_msg *query, const char *text, ctl_msg_large *reply)
{
    memset(reply, 0, sizeof(*reply));
    reply->type = ORLA_STATUS_REPLY;
    memcpy(reply->data, query->data, ORLA_STATUS_ECHO_LEN);
    char *dst = reinterpret_cast<char *>(reply->data) + ORLA_STATUS_ECHO_LEN;
    // A null text is sent as an empty string, so data_len becomes ORLA_STATUS_ECHO_LEN + 1.
    size_t len = text ? strlen(text) : 0;
    // The text fits only if its terminator also fits. A text of exactly ORLA_STATUS_TEXT_MAX bytes
    // takes the else branch: it keeps ORLA_STATUS_TEXT_MAX - 1 characters plus the terminator, and
    // data_len stops at ORLA_STATUS_ECHO_LEN + ORLA_STATUS_TEXT_MAX.
    if (len < ORLA_STATUS_TEXT_MAX) {
        if (len)
            memcpy(dst, text, len);
        dst[len] = '\0';
        reply->data_len = static_cast<uint16_t>(ORLA_STATUS_ECHO_LEN + len + 1);
    } else {
        memcpy(dst, text, ORLA_STATUS_TEXT_MAX);
        dst[ORLA_STATUS_TEXT_MAX - 1] = '\0';
        reply->data_len = static_cast<uint16_t>(ORLA_STATUS_ECHO_LEN + ORLA_STATUS_TEXT_MAX);
        KIV_LOG(KIV_LOG_WARN, "Output was truncated\n");
    }
    return 0;
}

// state_view_take_query returns true when it has taken the query; only then is the query not
// answered here.
void state_handle_status_query(const ctl_msg *msg)
{
    // Views, and status queries behind a view that waits, go their own way.
    if (!state_view_take_query(msg))
        state_answer_status_query(msg);
}

// The static buffers are shared by every call, so this function must not run on two threads at
// once.
void state_answer_status_query(const ctl_msg *msg)
{
    // Large: keep them off the stack.
    static ctl_msg_large reply;
    // state_status_json returns 0 when the document does not fit, and an empty text is sent then.
    // The type is set after the build because the build always writes ORLA_STATUS_REPLY.
    if (orla_status_wants_json(msg->data, msg->data_len)) {
        static char json[ORLA_STATUS_TEXT_MAX];
        if (state_status_json(state_ifaces, json, sizeof(json)) == 0)
            json[0] = '\0';
        state_build_status_reply(msg, json, &reply);
        reply.type = ORLA_STATUS_REPLY_JSON;
        send_status_reply(reply);
        return;
    }
    // open_memstream allocates text itself. After fclose, text holds the report; if the stream
    // could not be opened, text stays null and an empty reply goes out.
    char *text = nullptr;
    size_t len = 0;
    // Every query is answered, even without a report: the supervisor hands
    // replies to the queriers in order.
    if (FILE *out = open_memstream(&text, &len)) {
        state_query_ifaces(out, state_ifaces);
        fclose(out);
    } else {
        KIV_LOG(KIV_LOG_ERR, "Can't build the status report: %s\n", strerror(errno));
    }
    state_build_status_reply(msg, text, &reply);
    // The build has already copied the text into the reply, so it can be freed before sending.
    free(text);
    send_status_reply(reply);
}
