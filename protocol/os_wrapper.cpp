/*
 * Collects host, OS and network-adapter details into a vendor_info_record by reading files and
 * directories under a root prefix that os_set_sysroot stores and make_path puts in front of every
 * path. Each getter builds its path, rejects unusable interface names through valid_ifname, and
 * opens the file or directory through unique_file or unique_dir, so every early return closes it.
 * Text reaches the record's fixed-width fields only through set_text, which cuts, terminates and
 * zero-fills them. Until os_set_sysroot is called the prefix is empty. Most getters return 0 on
 * success and -1 when a path does not fit or cannot be opened.
 */
#include "protocol/os_wrapper.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/orla_common.h"
#include "core/orla_paths.h"

namespace
{
constexpr char kiv_unit[] = "os_wrapper";

// Shared by every make_path call; os_set_sysroot replaces it, and it is read without any locking.
std::string sysroot;

// Deleter for unique_file, so the stream is closed on every return path, including the early error
// returns.
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

using path_buf = char[PATH_MAX];

// Formats a host path below the root prefix. False when it does not fit,
// so that a cut path is never opened.
__attribute__((format(printf, 2, 3))) bool make_path(path_buf &out, const char *fmt, ...)
{
    // If the prefix alone fills the buffer, there is no byte left for the terminator, so the path
    // is refused.
    size_t n = sysroot.size();
    if (n >= sizeof(out))
        return false;
    memcpy(out, sysroot.data(), n);
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length it wanted to write. With PATH_MAX 4096 and a 10-byte prefix,
    // 4086 bytes remain, and a 4086-character tail gives m = 4086, which is not below 4086, so the
    // path is refused.
    int m = vsnprintf(out + n, sizeof(out) - n, fmt, ap);
    va_end(ap);
    return m >= 0 && static_cast<size_t>(m) < sizeof(out) - n;
}

// Interface names go straight into paths, so a '/' or a dot name is refused to keep the path
// inside the interface's own directory.
bool valid_ifname(const char *ifname)
{
    if (!ifname)
        return false;
    // strnlen stops at 16, so n == 16 stands for 16 or more characters.
    size_t n = strnlen(ifname, 16);
    if (n == 0 || n >= 16 || strchr(ifname, '/'))
        return false;
    return strcmp(ifname, ".") != 0 && strcmp(ifname, "..") != 0;
}

// Copies text into a fixed field, cut to the field's width less one byte.
void set_text(char *field, size_t width, std::string_view text)
{
    // width must be at least 1. For width 8 and a 9-character text, n = 7, and byte 7 becomes the
    // terminator.
    size_t n = text.size() < width - 1 ? text.size() : width - 1;
    memcpy(field, text.data(), n);
    // Clears the rest of the field as well, so no earlier, longer value shows through.
    memset(field + n, 0, width - n);
}

template <size_t N> void set_text(char (&field)[N], std::string_view text)
{
    set_text(field, N, text);
}

bool is_dot(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Reads one whole line into buf (at most cap - 1 characters kept, newline
// dropped); the rest of an overlong line is consumed, so it never passes
// for a line of its own. False at end of file.
bool read_line(FILE *f, char *buf, size_t cap)
{
    size_t n = 0;
    int c = EOF;
    bool any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        // Keeps one byte for the terminator; characters past cap - 1 are read and dropped until
        // the newline.
        if (n + 1 < cap)
            buf[n++] = static_cast<char>(c);
    }
    buf[n] = '\0';
    return any;
}

// Value of an os-release line "KEY=value": between the first and the last
// double quote when the line has two, else the text after '=' without
// surrounding blanks and single quotes.
std::string_view os_release_value(std::string_view line)
{
    size_t first = line.find('"');
    size_t last = line.rfind('"');
    // A single quote mark (first == last) falls through to the '=' rule. NAME="A B" gives A B,
    // ID=x  gives x, and ID='x' gives x.
    if (first != std::string_view::npos && last != first)
        return line.substr(first + 1, last - first - 1);
    size_t eq = line.find('=');
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : line.substr(eq + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
        v.remove_suffix(1);
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
        v = v.substr(1, v.size() - 2);
    return v;
}

// Looks up `key` in os-release. -1 when the file cannot be opened (its
// path is left in `path` for the caller's message); a missing key gives an
// empty value.
int os_release_lookup(const char *key, path_buf &path, char *value, size_t width)
{
    // path is filled before the open so the caller can name the file in its warning.
    if (!make_path(path, "%s", orla_paths::OS_RELEASE))
        return -1;
    unique_file f(fopen(path, "re"));
    if (!f)
        return -1;
    // Cleared before the scan, so a missing key leaves an empty field and still returns 0.
    memset(value, 0, width);
    char line[512];
    size_t klen = strlen(key);
    while (read_line(f.get(), line, sizeof line)) {
        // The '=' check stops "ID" from matching "ID_LIKE=..."; the first matching line wins.
        if (strncmp(line, key, klen) == 0 && line[klen] == '=') {
            set_text(value, width, os_release_value(line));
            break;
        }
    }
    return 0;
}

// Reads the first line of a small file (at most cap - 1 characters, the
// newline kept as the kernel wrote it). False when nothing can be read.
bool read_first_line(FILE *f, char *buf, size_t cap)
{
    return fgets(buf, static_cast<int>(cap), f) != nullptr;
}

void drop_newline(std::string &s)
{
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
}

// Name of the last entry of a directory other than "." and "..".
bool last_entry(DIR *d, std::string &out)
{
    bool found = false;
    // readdir order depends on the filesystem, so with several entries, which one ends up in out
    // is not fixed.
    while (dirent *e = readdir(d)) {
        if (is_dot(e->d_name))
            continue;
        out = e->d_name;
        found = true;
    }
    return found;
}
}  // namespace

void os_set_sysroot(const char *root)
{
    sysroot = root ? root : "";
}

uint32_t os_speed_flag(uint32_t gbps)
{
    // Takes whole Gb/s; any speed not listed, such as 2 or 0, gives 0.
    switch (gbps) {
    case 1: return OS_SPEED_FLAG_1G;
    case 10: return OS_SPEED_FLAG_10G;
    case 40: return OS_SPEED_FLAG_40G;
    case 100: return OS_SPEED_FLAG_100G;
    case 25: return OS_SPEED_FLAG_25G;
    case 50: return OS_SPEED_FLAG_50G;
    case 400: return OS_SPEED_FLAG_400G;
    default: return 0;
    }
}

int os_gethostname(vendor_info_record *r)
{
    // Linux allows 64 characters; gethostname may leave a cut name
    // unterminated, so ask with room to spare and cut it ourselves.
    char name[HOST_NAME_MAX + 2] = {};
    // One byte less than the buffer is passed, so the zeroed last byte always terminates the name.
    // On failure the nonzero rc is returned and the record is left as it was.
    int rc = gethostname(name, sizeof(name) - 1);
    if (rc != 0)
        return rc;
    set_text(r->host_name, name);
    printf("%s: Host name :: %s \n\n", "os_gethostname", r->host_name);
    return rc;
}

int os_getosname(vendor_info_record *r)
{
    path_buf path;
    if (os_release_lookup("PRETTY_NAME", path, r->os_name, sizeof r->os_name) != 0) {
        KIV_LOG(KIV_LOG_WARN, "Can't open config file %s\n", path);
        return -1;
    }
    printf("OS Name :: %s\n\n", r->os_name);
    return 0;
}

int get_os_id(vendor_info_record *r)
{
    path_buf path;
    if (os_release_lookup("ID", path, r->os_id, sizeof r->os_id) != 0) {
        KIV_LOG(KIV_LOG_WARN, "Can't open OS config file %s\n", path);
        return -1;
    }
    printf("OS ID ::%s\n", r->os_id);
    return 0;
}

int os_get_supported_link_speed(vendor_info_record *r, const char *ifname)
{
    path_buf path;
    if (!valid_ifname(ifname) || !make_path(path, "%s/%s/speed", orla_paths::SYS_CLASS_NET, ifname))
        return -1;
    // The speed file is only opened to check that the interface exists; supported_link_speed is
    // set to 0 whatever it holds.
    unique_file f(fopen(path, "re"));
    if (!f) {
        puts("Error open max_link_speed file ");
        return -1;
    }
    r->supported_link_speed = 0;
    printf("Port Supported speed         :%s \n\n", "Unknown");
    return 0;
}

int os_get_current_link_speed(vendor_info_record *r, const char *ifname)
{
    path_buf path;
    if (!valid_ifname(ifname) || !make_path(path, "%s/%s/speed", orla_paths::SYS_CLASS_NET, ifname))
        return -1;
    unique_file f(fopen(path, "re"));
    if (!f) {
        printf("Error open current_link_speed file %s \n", path);
        return -1;
    }
    char line[16];
    // An empty or unreadable file returns -1 and leaves current_link_speed as it was.
    if (!read_first_line(f.get(), line, sizeof line))
        return -1;
    // Mb/s as the kernel reports it; its -1 for an unknown speed becomes a
    // large unsigned number that matches no flag.
    uint32_t mbps = static_cast<uint32_t>(strtol(line, nullptr, 10));
    // Integer division rounds down, so 25000 Mb/s gives 25 and OS_SPEED_FLAG_25G, while 2500 gives
    // 2 and flag 0.
    uint32_t gbps = mbps / 1000;
    char text[32];
    snprintf(text, sizeof text, "%d %s", static_cast<int>(gbps), "G");
    printf("Port curr speed :%s \n\n", text);
    r->current_link_speed = os_speed_flag(gbps);
    return 0;
}

int os_get_bios_version(vendor_info_record *r)
{
    set_text(r->bios_version, "Unknown");
    printf("%s:Boot BIOS version ::%s \n\n", "os_get_bios_version", r->bios_version);
    return 0;
}

int os_get_adapter_manufacturer(vendor_info_record *r, const char *ifname)
{
    path_buf path;
    if (!valid_ifname(ifname) ||
        !make_path(path, "%s/%s/device/vendor", orla_paths::SYS_CLASS_NET, ifname))
        return -1;
    unique_file f(fopen(path, "re"));
    if (!f) {
        printf("Cannot open fil@ %s \n", path);
        return -1;
    }
    char line[32];
    // Only a vendor file that starts with the expected vendor ID sets the manufacturer; any other
    // vendor leaves the field unchanged and still returns 0.
    if (read_first_line(f.get(), line, sizeof line) &&
        strncmp(line, OS_MELLANOX_PCI_VENDOR, strlen(OS_MELLANOX_PCI_VENDOR)) == 0) {
        set_text(r->adapter_manufacturer, OS_MELLANOX_NAME);
        printf("%s: Adapter_manufacturer : %s\n\n", "os_get_adapter_manufacturer",
               r->adapter_manufacturer);
    }
    return 0;
}

int os_get_adapter_model_and_serial_no(vendor_info_record *r, const char *ifname)
{
    path_buf path;
    if (!valid_ifname(ifname) ||
        !make_path(path, "%s/%s/device/vpd", orla_paths::SYS_CLASS_NET, ifname))
        return -1;
    unique_file f(fopen(path, "rbe"));
    if (!f) {
        KIV_LOG(KIV_LOG_DEBUG, "Cannot open fil@ %s \n\n", path);
        return -1;
    }
    // PCI VPD is at most 32 KiB; everything below is parsed from memory
    // with every offset checked against what was actually read.
    std::vector<uint8_t> vpd(32768);
    // len may be far below 32768; every later offset is checked against len, not against the
    // buffer size.
    size_t len = fread(vpd.data(), 1, vpd.size(), f.get());
    constexpr size_t max_text = 80;

    auto text_at = [&](size_t off, size_t n) {
        return std::string_view(reinterpret_cast<const char *>(vpd.data()) + off, n);
    };
    auto cstr = [](std::string_view s) { return s.substr(0, s.find('\0')); };

    // Fewer than 3 bytes cannot hold the tag and the 2-byte length, so nothing is set, but 0 is
    // still returned.
    if (len < 3) {
        puts("unable to read VPD parameters");
        return 0;
    }
    // Byte 0 is the identifier-string tag, and bytes 1 and 2 give the length of the string that
    // starts at byte 3.
    size_t id_len = vpd[1] | (size_t{vpd[2]} << 8);  // little-endian, as PCI has it
    size_t model_len = id_len < max_text ? id_len : max_text;
    if (model_len > len - 3)
        model_len = len - 3;
    // cstr cuts the text at the first NUL, so padding does not reach the record.
    std::string model(cstr(text_at(3, model_len)));
    printf("\nAdapter Model = %s\n", model.c_str());
    set_text(r->adapter_model, model);

    // Past the identifier string and the next resource's tag and length.
    size_t off = 3 + id_len + 3;
    for (;;) {
        // off > len is tested first so that len - off cannot wrap around.
        if (off > len || len - off < 2) {
            puts("unable to read VPD parameters");
            break;
        }
        char kw[2] = {static_cast<char>(vpd[off]), static_cast<char>(vpd[off + 1])};
        off += 2;
        // RV ends the search; a serial number placed after it is never seen.
        if (kw[0] == 'R' && kw[1] == 'V')
            break;
        if (off >= len) {
            puts("unable to read VPD parameters");
            break;
        }
        // Each keyword is two name bytes, one length byte, then that many data bytes.
        size_t kw_len = vpd[off++];
        if (kw[0] == 'S' && kw[1] == 'N') {
            size_t n = kw_len < max_text ? kw_len : max_text;
            if (n > len - off) {
                // A serial number cut off by the end of the data is not
                // reported as if it were whole.
                puts("unable to read VPD parameters");
                break;
            }
            std::string serial(cstr(text_at(off, n)));
            printf("\nAdapter SN = %s\n\n", serial.c_str());
            set_text(r->adapter_serial, serial);
            break;
        }
        // Skipping may move off past len; the check at the top of the next pass stops the loop
        // then.
        off += kw_len;
    }
    return 0;
}

int os_get_driver_name_version(vendor_info_record *r)
{
    path_buf path;
    if (!make_path(path, "%s", orla_paths::SYS_CLASS_INFINIBAND))
        return -1;
    unique_dir top(opendir(path));
    if (!top) {
        KIV_LOG(KIV_LOG_DEBUG, "1.Cannot open directory %s \n\n", path);
        return -1;
    }
    std::string dev;
    // An empty class directory returns -1; with several devices, last_entry picks one by directory
    // order.
    if (!last_entry(top.get(), dev))
        return -1;
    if (!make_path(path, "%s/%s/device/driver/module/drivers", orla_paths::SYS_CLASS_INFINIBAND,
                   dev.c_str()))
        return -1;
    unique_dir drivers(opendir(path));
    if (!drivers) {
        KIV_LOG(KIV_LOG_DEBUG, "2.Cannot open directory %s\n\n", path);
        return -1;
    }
    while (dirent *e = readdir(drivers.get())) {
        if (is_dot(e->d_name))
            continue;
        const char *name = nullptr;
        // The prefix may sit anywhere in the entry name; the module name is whatever follows it.
        if (const char *p = strstr(e->d_name, "pci:"))
            name = p + 4;
        else if (const char *q = strstr(e->d_name, "mdev:"))
            name = q + 5;
        // An entry with neither prefix, or with a dot name after it, fails the whole call, even if
        // an earlier entry was already stored.
        if (!name || !*name || is_dot(name)) {
            puts("Unable to read pci/mdev device ");
            return -1;
        }
        if (!make_path(path, "%s/%s/version", orla_paths::SYS_MODULE, name))
            return -1;
        unique_file f(fopen(path, "re"));
        if (!f)
            return -1;
        char line[64] = {};
        // The result is not checked; the zeroed buffer turns a failed read into an empty version.
        read_first_line(f.get(), line, sizeof line);
        // For module drv and version "5.8\n" this gives "drv:5.8". Each further entry overwrites
        // the field, so the last entry read is kept.
        std::string text = std::string(name) + ":" + line;
        drop_newline(text);
        set_text(r->driver_name_version, text);
        printf("%s :: driver name &version ::%s\n\n", "os_get_driver_name_version",
               r->driver_name_version);
    }
    return 0;
}

int os_get_driver_fw_version(vendor_info_record *r, const char *ifname)
{
    path_buf dir_path;
    if (!valid_ifname(ifname) ||
        !make_path(dir_path, "%s/%s/device/infiniband/", orla_paths::SYS_CLASS_NET, ifname))
        return -1;
    unique_dir d(opendir(dir_path));
    if (!d) {
        printf("%s:Cannot open directory %s \n", "os_get_driver_fw_version", dir_path);
        return -1;
    }
    std::string dev;
    // The firmware file is read from the device that last_entry picks under the interface's
    // infiniband directory.
    if (!last_entry(d.get(), dev))
        return -1;
    path_buf path;
    if (!make_path(path, "%s/%s/device/infiniband/%s/fw_ver", orla_paths::SYS_CLASS_NET, ifname,
                   dev.c_str()))
        return -1;
    unique_file f(fopen(path, "re"));
    if (!f) {
        printf("Cannot open fil@ %s \n", path);
        return -1;
    }
    char line[32] = {};
    // As above, a failed read leaves an empty firmware_version and still returns 0.
    read_first_line(f.get(), line, sizeof line);
    std::string text = line;
    drop_newline(text);
    set_text(r->firmware_version, text);
    printf("%s: Adapter firmware version : %s\n\n", "os_get_driver_fw_version",
           r->firmware_version);
    return 0;
}

int os_get_nvme_interface_count()
{
    path_buf path;
    if (!make_path(path, "%s", orla_paths::SYS_CLASS_INFINIBAND))
        return 0;
    unique_dir d(opendir(path));
    if (!d) {
        printf("1. Cannot open directory @ %s\n", path);
        return 0;
    }
    int count = 0;
    // Counts entries other than dot names; a directory that cannot be opened also gives 0, the
    // same as no devices.
    while (dirent *e = readdir(d.get()))
        if (!is_dot(e->d_name))
            ++count;
    return count;
}

// slots is a flat array of max slots, each OS_IFLIST_SLOT_LEN bytes, so the caller must supply max
// * OS_IFLIST_SLOT_LEN bytes; slots past the last stored name are left untouched.
int os_get_nvme_interface_list(int max, char *slots)
{
    path_buf path;
    if (!make_path(path, "%s", orla_paths::SYS_CLASS_INFINIBAND))
        return -1;
    unique_dir top(opendir(path));
    if (!top) {
        printf("1. Cannot open directory @ %s\n", path);
        return -1;
    }
    int stored = 0;
    bool device_read = false;
    // Both loops stop once max names are stored; with max <= 0 no device is read and -1 is
    // returned.
    while (stored < max) {
        dirent *e = readdir(top.get());
        if (!e)
            break;
        if (is_dot(e->d_name))
            continue;
        if (!make_path(path, "%s/%s/device/net/", orla_paths::SYS_CLASS_INFINIBAND, e->d_name))
            return -1;
        unique_dir net(opendir(path));
        if (!net) {
            printf("2.Cannot open directory @ :%s\n", path);
            return -1;
        }
        device_read = true;
        while (stored < max) {
            dirent *n = readdir(net.get());
            if (!n)
                break;
            if (is_dot(n->d_name))
                continue;
            size_t len = strlen(n->d_name);
            // A name needs len + 1 bytes, so with 16-byte slots a 16-character name is skipped
            // rather than cut.
            if (len >= OS_IFLIST_SLOT_LEN) {
                KIV_LOG(KIV_LOG_WARN,
                        "Interface %s of %s has a name too long for the interface list, left out\n",
                        n->d_name, e->d_name);
                continue;
            }
            memcpy(slots + static_cast<size_t>(stored) * OS_IFLIST_SLOT_LEN, n->d_name, len + 1);
            ++stored;
        }
    }
    // 0 once any device's net directory was opened, even if no name was stored; the number of
    // names stored is not returned.
    return device_read ? 0 : -1;
}
