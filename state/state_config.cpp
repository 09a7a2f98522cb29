// The state process's own keys of the daemon's configuration file. The
// packet process reads the same file for its keys; each ignores the other's.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/orla_common.h"
#include "state/orla_state.h"

namespace {
constexpr char kiv_unit[] = "orla_state";

// Longer lines are read in pieces, each piece parsed as a line of its own.
constexpr int CONFIG_LINE_BUF = 100;

// The value after the first '=' of the line, or null.
char *value_of(char *line)
{
    char *eq = strchr(line, '=');
    return eq ? eq + 1 : nullptr;
}

// Like atoi after trim(), without atoi's undefined result on overflow.
int config_int(char *value)
{
    const char *text = trim(value);
    long n = strtol(text, nullptr, 10);
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}

int disc_mode_code(char *entry)
{
    const char *text = trim(entry);
    if (strncmp(text, "slp", 3) == 0)
        return DISC_MODE_SLP;
    if (strncmp(text, "heartbeat", 9) == 0)
        return DISC_MODE_HEARTBEAT;
    if (strncmp(text, "manual", 6) == 0)
        return DISC_MODE_MANUAL;
    return DISC_MODE_NONE;
}

void set_default_order(int order[STATE_DISC_SLOTS])
{
    order[0] = DISC_MODE_MANUAL;
    order[1] = DISC_MODE_SLP;
    order[2] = DISC_MODE_HEARTBEAT;
}

void parse_discovery_mode(char *line)
{
    int *order = state_conf.discovery_order;
    char *value = value_of(line);
    if (!value) {
        set_default_order(order);
        return;
    }
    for (int slot = 0; slot < STATE_DISC_SLOTS; ++slot)
        order[slot] = DISC_MODE_NONE;
    char *entry = value;
    for (int slot = 0; slot < STATE_DISC_SLOTS && entry; ++slot) {
        char *comma = strchr(entry, ',');
        if (comma)
            *comma = '\0';
        order[slot] = disc_mode_code(entry);
        entry = comma ? comma + 1 : nullptr;
    }
    if (order[0] == DISC_MODE_NONE && order[1] == DISC_MODE_NONE && order[2] == DISC_MODE_NONE)
        set_default_order(order);
}

bool has_key(const char *line, const char *key) { return strncmp(line, key, strlen(key)) == 0; }

// A value outside min..max is said and replaced by the default.
int config_int_within(char *value, const char *key, int min, int max, int fallback)
{
    int n = config_int(value);
    if (n >= min && n <= max)
        return n;
    KIV_LOG(KIV_LOG_WARN, "%s=%d is outside %d to %d: using %d\n", key, n, min, max, fallback);
    return fallback;
}

// The line being parsed ends here (it is not the first piece of a longer
// one).
bool line_whole = true;

// A path that was cut to pieces, or is relative, or holds a control
// character, would have the daemon write somewhere nobody meant.
void parse_metrics_file(char *value)
{
    const char *path = trim(value);
    bool plain = true;
    for (const char *c = path; *c; ++c)
        plain = plain && static_cast<unsigned char>(*c) >= 0x20 && *c != 0x7f;
    if (!line_whole || path[0] != '/' || !plain || strlen(path) >= STATE_METRICS_PATH_LEN) {
        KIV_LOG(KIV_LOG_WARN, "metrics_file must be an absolute path of at most %zu characters: "
                "no metrics file\n", static_cast<size_t>(CONFIG_LINE_BUF - 2 - strlen("metrics_file=")));
        state_conf.metrics_file[0] = '\0';
        return;
    }
    snprintf(state_conf.metrics_file, sizeof(state_conf.metrics_file), "%s", path);
}

void parse_line(char *line)
{
    // Every key is tested on every line, in this order, so a line can only
    // ever set the key it starts with.
    char *value = value_of(line);
    if (has_key(line, "esi_interval") && value) {
        int n = config_int(value);
        state_conf.esi_interval = n < 5 || n > 60 ? 15 : n;
    }
    if (has_key(line, "esi_timeout_counter") && value) {
        int n = config_int(value);
        state_conf.esi_timeout_counter = n < 2 || n > 5 ? 2 : n;
    }
    if (has_key(line, "resend_count") && value) {
        int n = config_int(value);
        state_conf.resend_count = n == 0 ? 1 : n;
    }
    if (has_key(line, "resend_delay") && value) {
        int n = config_int(value);
        state_conf.resend_delay = n == 0 ? 1 : n;
    }
    if (has_key(line, "isl_vid") && value) {
        auto vid = static_cast<uint16_t>(static_cast<unsigned>(config_int(value)));
        state_conf.isl_vid = vid > 4095 ? 0 : vid;
    }
    if (has_key(line, "auto_vlan_mode") && value)
        state_conf.auto_vlan_mode = config_int(value) != 0;
    if (has_key(line, "nvme_tool_timeout") && value)
        state_conf.nvme_tool_timeout = config_int_within(value, "nvme_tool_timeout", STATE_NVME_TOOL_TIMEOUT_MIN,
                                                         STATE_NVME_TOOL_TIMEOUT_MAX, STATE_NVME_TOOL_TIMEOUT_DEFAULT);
    if (has_key(line, "session_poll_interval") && value)
        state_conf.session_listener_interval = config_int_within(value, "session_poll_interval", 1, 3600, 30);
    if (has_key(line, "discovery_mode"))
        parse_discovery_mode(line);
    if (has_key(line, "metrics_file") && value)
        parse_metrics_file(value);
    if (has_key(line, "metrics_interval") && value)
        state_conf.metrics_interval = config_int_within(value, "metrics_interval", STATE_METRICS_INTERVAL_MIN,
                                                        STATE_METRICS_INTERVAL_MAX, STATE_METRICS_INTERVAL_DEFAULT);
}

}  // namespace

void state_read_config_file(const char *path)
{
    FILE *fp = fopen(path, "re");
    if (!fp)
        return;
    char line[CONFIG_LINE_BUF];
    line_whole = true;
    while (fgets(line, sizeof(line), fp)) {
        line_whole = strchr(line, '\n') != nullptr || feof(fp);
        if (line[0] == '#')
            continue;
        parse_line(line);
    }
    fclose(fp);
    KIV_LOG(KIV_LOG_DEBUG,
            "Configuration: esi_interval=%d esi_timeout_counter=%d resend_count=%d "
            "resend_delay=%d isl_vid=%u auto_vlan_mode=%d discovery_order=%d,%d,%d nvme_tool_timeout=%d\n",
            state_conf.esi_interval, state_conf.esi_timeout_counter, state_conf.resend_count,
            state_conf.resend_delay, static_cast<unsigned>(state_conf.isl_vid),
            state_conf.auto_vlan_mode, state_conf.discovery_order[0],
            state_conf.discovery_order[1], state_conf.discovery_order[2], state_conf.nvme_tool_timeout);
}

