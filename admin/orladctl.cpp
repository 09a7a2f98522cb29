// kivadm's entry: the daemon check, the command table and the datagram
// commands. The show printers are in orladctl_show.cpp.
#include "admin/orladctl.h"

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/orla_admin.h"
#include "core/orla_common.h"
#include "core/orla_io.h"
#include "core/orla_msg.h"
#include "core/orla_view.h"

namespace {
constexpr char kiv_unit[] = "orladctl";

// The rescan list and its terminator must fit the request's payload.
constexpr size_t RESCAN_LIST_MAX = CTL_MSG_DATA_SIZE - 1;  // 4003

ctl_msg request;
ctl_msg_large reply;

bool is(const char *arg, std::string_view word) { return word == arg; }

int daemon_check()
{
    int running = orla_count_daemons();
    if (running < 0) {
        printf("Can't open pipe");
        return ORLADCTL_EXIT_FAILED;
    }
    if (running != ORLA_DAEMON_PROCS) {
        printf("\n kivd application not started\n ");
        puts("Please start kivd application and use kivadm utility");
        return ORLADCTL_EXIT_USAGE;
    }
    return 0;
}

void set_request(ctl_msg_type type, const char *ifname, size_t data_len)
{
    memset(&request, 0, sizeof(request));
    request.type = type;
    if (ifname)
        orla_set_ifname(request.ifname, ifname);
    request.data_len = static_cast<uint16_t>(data_len);
}

// Prints the report text of a reply of `n` bytes: from byte 8 of its
// payload up to its terminator or the end of what arrived.
void print_reply(ssize_t n)
{
    constexpr size_t text_at = CTL_MSG_HDR_SIZE + ORLA_STATUS_ECHO_LEN;
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    const char *text = reinterpret_cast<const char *>(reply.data) + ORLA_STATUS_ECHO_LEN;
    int len = got > text_at ? static_cast<int>(strnlen(text, got - text_at)) : 0;
    printf("\n %.*s\n", len, text);
}

// The text of a reply of `n` bytes, from byte 8 of its payload: its
// length, and whether its terminator arrived with it.
const char *reply_text(ssize_t n, size_t *len, bool *whole)
{
    constexpr size_t text_at = CTL_MSG_HDR_SIZE + ORLA_STATUS_ECHO_LEN;
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    const char *text = reinterpret_cast<const char *>(reply.data) + ORLA_STATUS_ECHO_LEN;
    *len = got > text_at ? strnlen(text, got - text_at) : 0;
    *whole = got > text_at && *len < got - text_at;
    return text;
}

// What a request expects back.
enum class reply_kind { none, text, json, view_text, view_json };

// Prints a view's reply of `n` bytes as it came: the text, or the JSON
// document on one line. Anything else goes to standard error with a
// failure status, so automation gets the view or nothing.
int print_view_reply(ssize_t n, bool json)
{
    if (n >= static_cast<ssize_t>(CTL_MSG_HDR_SIZE) &&
        (reply.type == ORLA_STATUS_REPLY || reply.type == ORLA_STATUS_REPLY_JSON)) {
        fprintf(stderr,
                "kivadm: the running kivd has no such view: it is older than this kivadm. "
                "Update kivd.\n");
        return ORLADCTL_EXIT_NO_JSON;
    }
    size_t len = 0;
    bool whole = false;
    const char *text = reply_text(n, &len, &whole);
    if (n < static_cast<ssize_t>(CTL_MSG_HDR_SIZE) || reply.type != ORLA_VIEW_REPLY || !whole) {
        fprintf(stderr, "kivadm: the daemon's reply is not a view\n");
        return ORLADCTL_EXIT_NO_JSON;
    }
    if (len == 0) {
        fprintf(stderr, "kivadm: the daemon could not gather the view: its packet process did not "
                        "answer\n");
        return ORLADCTL_EXIT_NO_JSON;
    }
    fwrite(text, 1, len, stdout);
    if (json)
        fputc('\n', stdout);
    return 0;
}

// Prints the JSON document of a reply of `n` bytes as it came, or says why
// there is none. Automation reads standard output: it gets the document
// or nothing, and a failure status.
int print_json_reply(ssize_t n)
{
    if (n >= static_cast<ssize_t>(CTL_MSG_HDR_SIZE) && reply.type == ORLA_STATUS_REPLY) {
        // A daemon older than the JSON report answers with its text.
        fprintf(stderr,
                "kivadm: the running kivd does not report JSON: it is older than this kivadm. "
                "Use \"kivadm query\", or update kivd.\n");
        return ORLADCTL_EXIT_NO_JSON;
    }
    size_t len = 0;
    bool whole = false;
    const char *text = reply_text(n, &len, &whole);
    if (reply.type != ORLA_STATUS_REPLY_JSON || len == 0 || !whole) {
        fprintf(stderr, "kivadm: the daemon's reply is not a JSON status report\n");
        return ORLADCTL_EXIT_NO_JSON;
    }
    fwrite(text, 1, len, stdout);
    fputc('\n', stdout);
    return 0;
}

// Sends the request from a privileged port and, for a query, prints the
// daemon's report or the failure line.
int send_request(reply_kind want)
{
    unique_fd sock(orla_admin_connect());
    if (!sock) {
        if (errno == EACCES) {
            fprintf(stderr,
                    "kivadm: this command needs root: the daemon only accepts commands sent "
                    "from a privileged port.\n");
        } else {
            perror("socket creation failed");
        }
        return ORLADCTL_EXIT_SOCKET;
    }
    if (send(sock.get(), &request, sizeof(request), 0) != static_cast<ssize_t>(sizeof(request))) {
        // Saying nothing would tell the operator the command went out.
        fprintf(stderr, "kivadm: can't send the command to the daemon: %s\n", strerror(errno));
        return ORLADCTL_EXIT_SOCKET;
    }
    if (want == reply_kind::none) {
        orla_admin_linger();
        return 0;
    }

    pollfd p {sock.get(), POLLIN, 0};
    // A refused datagram (nobody on the port) also wakes the wait and
    // fails the receive, which is reported like a missing reply.
    if (poll(&p, 1, ORLADCTL_REPLY_WAIT_MS) > 0) {
        ssize_t n = recv(sock.get(), &reply, sizeof(reply), 0);
        if (n >= 0) {
            if (want == reply_kind::view_text || want == reply_kind::view_json)
                return print_view_reply(n, want == reply_kind::view_json);
            if (want == reply_kind::json)
                return print_json_reply(n);
            print_reply(n);
            return 0;
        }
    }
    if (want != reply_kind::text) {
        fprintf(stderr, "kivadm: no reply from the daemon within %d seconds\n",
                ORLADCTL_REPLY_WAIT_MS / 1000);
        return ORLADCTL_EXIT_NO_JSON;
    }
    printf("\n Failed to get reply \n");
    return 0;
}

// Interface names reach sysfs paths in the vendor facts: a Linux name
// never holds a slash and is at most 15 characters.
bool valid_ifname(std::string_view name)
{
    return !name.empty() && name.size() < ORLA_IFNAME_LEN && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos;
}

// Asks the daemon for a view and prints it.
int view(int kind, bool json)
{
    set_request(ORLA_STATUS_QUERY, nullptr, 0);
    request.data_len = orla_view_fill_query(request.data, kind, json);
    return send_request(json ? reply_kind::view_json : reply_kind::view_text);
}

int show(int nargs, char **argv)
{
    const char *what = argv[2];
    for (int kind : {ORLA_VIEW_SERVERS, ORLA_VIEW_TARGETS})
        if (is(what, orla_view_word(kind)) && (nargs == 2 || is(argv[3], "--json")))
            return view(kind, nargs == 3);
    if (is(what, "nvme-iface") || is(what, "nvme-interface-nqns")) {
        host_interface_nqns = is(what, "nvme-interface-nqns");
        return print_rnics_and_intf_nqns_info() == 0 ? 0 : ORLADCTL_EXIT_USAGE;
    }
    if (is(what, "nqn"))
        return print_nqn_info() == 0 ? 0 : ORLADCTL_EXIT_USAGE;
    if (is(what, "nvme_session") && nargs == 2) {
        fflush(stdout);
        // The listing goes straight to the terminal; its status is the
        // tool's business. Run without a shell, found on the search path.
        char tool[] = "nvme", verb[] = "list-subsys";
        char *tool_argv[] = {tool, verb, nullptr};
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, tool, nullptr, nullptr, tool_argv, environ);
        if (rc != 0) {
            KIV_LOG(KIV_LOG_ERR, "Can't run nvme list-subsys: %s\n", strerror(rc));
            return 0;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return 0;
    }
    if (is(what, "vendor_info")) {
        const char *ifname = nargs == 3 ? argv[3] : nullptr;
        if (ifname && !valid_ifname(ifname)) {
            printf("\nERROR: Invalid interface name: %s\n", ifname);
            return ORLADCTL_EXIT_USAGE;
        }
        return print_vendor_info(ifname) == 0 ? 0 : ORLADCTL_EXIT_FAILED;
    }
    print_usage();
    return ORLADCTL_EXIT_USAGE;
}

}  // namespace

void print_usage()
{
    puts("Usage:  kivadm enable <interface>");
    puts("       kivadm disable <interface>");
    puts("       kivadm query");
    puts("       kivadm shutdown");
    puts("       kivadm show nvme-iface");
    puts("       kivadm show nvme-interface-nqns");
    puts("       kivadm show nvme_session");
    puts("       kivadm rescan <host interface> <target ip's separated by comma>");
    puts("       kivadm show nqn");
    puts("       kivadm version");
    puts("       kivadm show servers [--json]");
    puts("       kivadm show targets [--json]");
    puts("       kivadm stats [--json]");
}

int orladctl_main(int argc, char **argv)
{
    memset(&request, 0, sizeof(request));
    memset(&reply, 0, sizeof(reply));
    if (argc < 2) {
        print_usage();
        return ORLADCTL_EXIT_USAGE;
    }
    // Every command, the local ones included, first wants the daemon.
    if (int rc = daemon_check(); rc != 0)
        return rc;

    const int nargs = argc - 1;
    const char *cmd = argv[1];
    if ((is(cmd, "enable") || is(cmd, "disable")) && nargs == 2) {
        const char *ifname = argv[2];
        set_request(is(cmd, "enable") ? ORLA_IFACE_ENABLE : ORLA_IFACE_DISABLE, ifname,
                    strlen(ifname));
        KIV_LOG(KIV_LOG_DEBUG, "About to go to send\n");
        return send_request(reply_kind::none);
    }
    if (is(cmd, "rescan") && nargs == 3) {
        const char *ifname = argv[2];
        const char *list = argv[3];
        size_t list_len = strlen(list);
        // Cutting the list would rescan a different (partial) address.
        if (list_len > RESCAN_LIST_MAX) {
            printf("\nERROR: The target list is longer than %zu characters\n", RESCAN_LIST_MAX);
            return ORLADCTL_EXIT_USAGE;
        }
        set_request(ORLA_RESCAN, ifname, strlen(ifname) + list_len);
        memcpy(request.data, list, list_len + 1);
        return send_request(reply_kind::none);
    }
    if (is(cmd, "query") && nargs == 1) {
        set_request(ORLA_STATUS_QUERY, nullptr, strlen("query"));
        return send_request(reply_kind::text);
    }
    if (is(cmd, "query") && nargs == 2 && is(argv[2], "--json")) {
        set_request(ORLA_STATUS_QUERY, nullptr, ORLA_STATUS_QUERY_JSON_LEN);
        memcpy(request.data + ORLA_STATUS_FORMAT_OFF, ORLA_STATUS_FORMAT_JSON,
               ORLA_STATUS_FORMAT_LEN);
        return send_request(reply_kind::json);
    }
    if (is(cmd, "stats") && (nargs == 1 || (nargs == 2 && is(argv[2], "--json"))))
        return view(ORLA_VIEW_STATS, nargs == 2);
    if (is(cmd, "shutdown") && nargs == 1) {
        set_request(ORLA_SHUTDOWN, nullptr, 0);
        return send_request(reply_kind::none);
    }
    if (is(cmd, "version") && nargs == 1) {
        int major = 0, minor = 0, patch = 0;
        get_sw_version(&major, &minor, &patch);
        printf("KIVp client adm Version: %d.%d.%d\n", major, minor, patch);
        return ORLADCTL_EXIT_USAGE;
    }
    if (is(cmd, "show") && (nargs == 2 || nargs == 3))
        return show(nargs, argv);
    print_usage();
    return ORLADCTL_EXIT_USAGE;
}
