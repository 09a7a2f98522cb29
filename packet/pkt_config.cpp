// The packet process's keys of the daemon's configuration file and the
// disabled-interface lines it keeps there. The state process reads the
// same file for its own keys, at any time: the file is therefore only ever
// replaced whole, never rewritten in place.
#include "packet/pkt_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <string_view>

#include "core/orla_common.h"
#include "core/orla_paths.h"
#include "net/corla_network.h"

pkt_settings pkt_conf;

namespace {
constexpr char kiv_unit[] = "orla_packet";

// Lines are read in pieces of at most 255 characters; each piece counts as
// a line of its own.
constexpr int CONFIG_LINE_BUF = 256;
constexpr char DISABLED_KEY[] = "disabled_interface";

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

unique_file open_config(const char *path)
{
    unique_file f(fopen(path, "re"));
    if (!f)
        KIV_LOG(KIV_LOG_WARN, "Can't open config file %s\n", path);
    return f;
}

bool has_key(const char *line, std::string_view key) { return strncmp(line, key.data(), key.size()) == 0; }

// atoi's reading (leading blanks, digits up to the first other character,
// 0 without any) without its undefined result on overflow.
int config_int(const char *value)
{
    long n = strtol(value, nullptr, 10);
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}

// A comma-separated list of addresses; the key may come on several lines.
void add_listen_allowed(const char *value)
{
    char copy[CONFIG_LINE_BUF];
    snprintf(copy, sizeof copy, "%s", value);
    char *save = nullptr;
    for (char *tok = strtok_r(copy, ", \t\r\n", &save); tok;
         tok = strtok_r(nullptr, ", \t\r\n", &save)) {
        net_addr a {};
        if (!net_get_ip_from_str(&a, tok) || a.family == 0) {
            KIV_LOG(KIV_LOG_ERR, "listener_allowed_address: %s is no address; ignored\n", tok);
            continue;
        }
        if (pkt_conf.listen_allowed_count >= PKT_LISTEN_ALLOWED_MAX) {
            KIV_LOG(KIV_LOG_ERR, "listener_allowed_address: more than %d addresses; %s ignored\n",
                    PKT_LISTEN_ALLOWED_MAX, tok);
            continue;
        }
        pkt_conf.listen_allowed[pkt_conf.listen_allowed_count++] = a;
    }
}

void parse_line(char *line)
{
    char *eq = strchr(line, '=');
    if (!eq)
        return;
    const char *value = eq + 1;
    // Every key is tested on every line, in this order.
    if (has_key(line, "esi_interval")) {
        int n = config_int(value);
        pkt_conf.esi_interval = n < 5 || n > 60 ? 15 : n;
    }
    if (has_key(line, "esi_timeout_counter")) {
        int n = config_int(value);
        pkt_conf.esi_timeout_counter = n < 2 || n > 5 ? 2 : n;
    }
    if (has_key(line, "auto_vlan_mode"))
        pkt_conf.auto_vlan_mode = config_int(value);
    if (has_key(line, "scn_port"))
        pkt_conf.scn_port = config_int(value);
    if (has_key(line, "esi_port"))
        pkt_conf.esi_port = config_int(value);
    if (has_key(line, "listener_allowed_address"))
        add_listen_allowed(value);
    if (has_key(line, "registration_mode")) {
        const char *mode = trim(eq + 1);
        if (strncmp(mode, "auto", 4) == 0)
            pkt_conf.auto_reg_mode = 1;
        else if (strncmp(mode, "manual", 6) == 0)
            pkt_conf.auto_reg_mode = 0;
    }
}

// The exact line that lists `ifname`, line feed included; empty for a name
// that cannot be listed (empty, too long, or holding a line break).
std::string disabled_line(const char *ifname)
{
    size_t len = ifname ? strnlen(ifname, NET_IFNAME_LEN) : 0;
    if (len == 0 || len >= NET_IFNAME_LEN || strpbrk(ifname, "\r\n")) {
        KIV_LOG(KIV_LOG_ERR, "Refused interface name for the disabled list\n");
        return {};
    }
    return std::string(DISABLED_KEY) + "=" + ifname + "\n";
}

// Reads the file's next whole line, its line feed included when it has
// one, whatever its length and bytes. The list is matched and rewritten by
// whole lines: a piece of a longer line, or a line cut at a NUL byte, is
// no line of the list, and the rewrite must copy every other byte as it
// was.
class line_reader
{
  public:
    ~line_reader() { free(buf_); }
    bool next(FILE *f, std::string_view &line)
    {
        ssize_t n = getline(&buf_, &cap_, f);
        if (n <= 0)
            return false;
        line = std::string_view(buf_, static_cast<size_t>(n));
        return true;
    }

  private:
    char *buf_ = nullptr;
    size_t cap_ = 0;
};

// A line lists the interface when it is exactly its disabled line (which
// cannot be a comment).
bool lists(std::string_view line, const std::string &wanted) { return line == wanted; }

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The file that holds the configuration: `conf` itself, or where its chain
// of symbolic links ends (which need not exist yet). Administrators keep
// the file in managed places and link it here; replacing the link with a
// file of our own would cut it off from them. The daemon writes there with
// its own rights, so it goes only where no one else could have steered it:
// every link its own, and the file's directory its own and writable by no
// one else. Empty, with the reason logged, for a chain that cannot or must
// not be followed.
std::string config_target(const char *conf)
{
    constexpr int MAX_LINKS = 40;  // the kernel's own limit
    std::string path = conf;
    for (int hop = 0; hop <= MAX_LINKS; ++hop) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            if (hop == 0)
                return path;
            struct stat dir {};
            if (stat(dir_of(path).c_str(), &dir) != 0 || dir.st_uid != geteuid() ||
                (dir.st_mode & (S_IWGRP | S_IWOTH))) {
                KIV_LOG(KIV_LOG_ERR, "%s leads to %s, in a directory that is not the daemon's alone\n",
                        conf, path.c_str());
                return {};
            }
            return path;
        }
        if (st.st_uid != geteuid()) {
            KIV_LOG(KIV_LOG_ERR, "%s: the link %s belongs to someone else\n", conf, path.c_str());
            return {};
        }
        std::string to(PATH_MAX, '\0');
        ssize_t n = readlink(path.c_str(), to.data(), to.size());
        if (n <= 0 || static_cast<size_t>(n) >= to.size())
            break;
        to.resize(static_cast<size_t>(n));
        path = to[0] == '/' ? to : dir_of(path) + "/" + to;
    }
    KIV_LOG(KIV_LOG_ERR, "Can't follow the links of %s\n", conf);
    return {};
}

// Writes the new contents of `conf` into a temporary copy (every line
// except those that list `drop`, then `extra`), makes it durable and
// renames it over the file. The copy is `temp` for a plain file; a linked
// file is replaced where it lies, through a fresh copy beside it (a rename
// cannot cross file systems), so the link stays. Any failure removes the
// copy and leaves the file as it was. A missing file is created when there
// is something to add.
int replace_config(const char *conf, const char *temp, const std::string &drop,
                   const std::string &extra)
{
    const std::string target = config_target(conf);
    if (target.empty())
        return -1;
    unique_file in(fopen(target.c_str(), "re"));
    struct stat st {};
    st.st_mode = 0644;
    st.st_uid = geteuid();
    st.st_gid = getegid();
    if (!in && (errno != ENOENT || extra.empty())) {
        KIV_LOG(KIV_LOG_WARN, "Can't open config file %s\n", conf);
        return -1;
    }
    if (in && fstat(fileno(in.get()), &st) != 0) {
        KIV_LOG(KIV_LOG_ERR, "Can't read %s: %s\n", conf, strerror(errno));
        return -1;
    }
    std::string copy = temp;
    int fd = -1;
    if (target == conf) {
        fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    } else {
        // A new name no one else holds, in a directory that may not be ours.
        copy = target + ".XXXXXX";
        fd = mkostemp(copy.data(), O_CLOEXEC);
    }
    if (fd < 0) {
        KIV_LOG(KIV_LOG_ERR, "Can't create %s: %s\n", copy.c_str(), strerror(errno));
        return -1;
    }
    unique_file out(fdopen(fd, "w"));
    if (!out) {
        close(fd);
        unlink(copy.c_str());
        KIV_LOG(KIV_LOG_ERR, "Can't create %s: %s\n", copy.c_str(), strerror(errno));
        return -1;
    }
    // The administrator's file keeps its owner and permissions.
    bool ok = fchmod(fd, st.st_mode & 07777) == 0;
    if (ok && (st.st_uid != geteuid() || st.st_gid != getegid()))
        ok = fchown(fd, st.st_uid, st.st_gid) == 0;

    line_reader reader;
    std::string_view line;
    char last = '\n';
    while (ok && in && reader.next(in.get(), line)) {
        if (!drop.empty() && lists(line, drop))
            continue;
        ok = fwrite(line.data(), 1, line.size(), out.get()) == line.size();
        last = line.back();
    }
    ok = ok && !(in && ferror(in.get()));
    if (ok && !extra.empty()) {
        // A last line without its line feed would otherwise swallow the
        // new line, which then lists nothing.
        if (last != '\n')
            ok = fputc('\n', out.get()) != EOF;
        ok = ok && fputs(extra.c_str(), out.get()) >= 0;
    }
    ok = ok && fflush(out.get()) == 0 && fsync(fd) == 0;
    int saved = errno;
    ok = fclose(out.release()) == 0 && ok;
    if (!ok || rename(copy.c_str(), target.c_str()) != 0) {
        if (ok)
            saved = errno;
        unlink(copy.c_str());
        KIV_LOG(KIV_LOG_ERR, "Can't write %s, %s left unchanged: %s\n", copy.c_str(), conf,
                strerror(saved));
        return -1;
    }
    // The rename itself reaches the disk with the directory.
    int dfd = open(dir_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}
}  // namespace

void pkt_read_config_file(const char *path)
{
    unique_file f = open_config(path);
    if (!f)
        return;
    char line[CONFIG_LINE_BUF];
    while (fgets(line, sizeof(line), f.get())) {
        if (line[0] != '#')
            parse_line(line);
    }
}

void pkt_read_config() { pkt_read_config_file(orla_paths::CONFIG_FILE); }

int pkt_disable_status_in(const char *conf, const char *ifname)
{
    std::string wanted = disabled_line(ifname);
    unique_file f = open_config(conf);
    if (!f)
        return -1;
    if (wanted.empty())
        return 0;
    line_reader reader;
    std::string_view line;
    while (reader.next(f.get(), line)) {
        if (lists(line, wanted))
            return 1;
    }
    return 0;
}

int pkt_disable_list_add_in(const char *conf, const char *temp, const char *ifname)
{
    std::string wanted = disabled_line(ifname);
    if (wanted.empty())
        return -1;
    // An unreadable file is created by the rewrite if it is missing.
    if (pkt_disable_status_in(conf, ifname) == 1)
        return 0;
    return replace_config(conf, temp, {}, wanted);
}

int pkt_disable_list_del_in(const char *conf, const char *temp, const char *ifname)
{
    int status = pkt_disable_status_in(conf, ifname);
    if (status != 1)
        return status == 0 ? 0 : -1;
    return replace_config(conf, temp, disabled_line(ifname), {});
}

int pkt_get_iface_manual_disable_status(const char *ifname)
{
    return pkt_disable_status_in(orla_paths::CONFIG_FILE, ifname);
}

int pkt_add_iface_manual_disable_list(const char *ifname)
{
    return pkt_disable_list_add_in(orla_paths::CONFIG_FILE, orla_paths::CONFIG_TEMP_FILE, ifname);
}

int pkt_del_iface_manual_disable_list(const char *ifname)
{
    return pkt_disable_list_del_in(orla_paths::CONFIG_FILE, orla_paths::CONFIG_TEMP_FILE, ifname);
}
