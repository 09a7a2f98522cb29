/*
 * Turns configuration text into a flat list of entries and supplies the small value parsers that
 * callers apply to each value. tool_ini_parse walks the text line by line and keeps the current
 * section name and argument as it goes. It copies them into every key entry, so callers never
 * track sections themselves, and it records each header line as an entry of its own.
 * tool_ini_read_file chains tool_read_text and tool_ini_parse through one error string. Parsing
 * stops at the first bad line, and entries already appended stay in out.
 */
#include "tools/common/tool_ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/orla_io.h"

namespace {
// Whole-file cap of 1 << 20 bytes, checked before each append in tool_read_text.
constexpr size_t MAX_FILE = 1 << 20;
// Longest raw line in bytes, counted before comments and blanks are stripped.
constexpr size_t MAX_LINE = 4096;

// Newline is absent because lines are split on '\n' first; '\r' is included so that lines ending
// in CRLF trim to the same text.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A '#' starts a comment at the start of a line or after white space, so
// values such as "a#b" stay whole.
std::string_view strip_comment(std::string_view s)
{
    // ';' follows the same rule as '#': "port = 5 ;x" becomes "port = 5 " while "a;b" stays whole.
    for (size_t i = 0; i < s.size(); ++i) {
        if ((s[i] == '#' || s[i] == ';') && (i == 0 || is_blank(s[i - 1])))
            return s.substr(0, i);
    }
    return s;
}
}  // namespace

std::string_view tool_trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// line_no counts from 1. A last line without '\n' is still parsed, and a trailing '\n' adds no
// empty line because the loop ends once text is empty.
int tool_ini_parse(std::string_view text, std::vector<tool_ini_entry> &out, std::string &err)
{
    std::string section, arg;
    int line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        // When no '\n' remains, substr(0, npos) has already taken the rest, and emptying text ends
        // the loop after this line.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++line_no;
        // The limit applies to the raw line, so a long comment also rejects the file.
        if (raw.size() > MAX_LINE) {
            err = "line " + std::to_string(line_no) + ": line too long";
            return -1;
        }
        // A NUL anywhere in the line, even inside a comment, fails the whole parse.
        if (raw.find('\0') != std::string_view::npos) {
            err = "line " + std::to_string(line_no) + ": NUL byte";
            return -1;
        }
        // The comment is cut before trimming, so "key = v   # c" yields "key = v".
        std::string_view line = tool_trim(strip_comment(raw));
        if (line.empty())
            continue;
        // "[server a]" gives section "server" and arg "a". Only the first blank splits, so
        // "[server a  b]" gives arg "a  b", and "[global]" resets arg to empty.
        if (line.front() == '[') {
            if (line.back() != ']') {
                err = "line " + std::to_string(line_no) + ": section header without ']'";
                return -1;
            }
            // Here the line starts with '[' and ends with ']', so it holds at least two characters
            // and the substr is in range; "[]" reaches the empty-name error below.
            std::string_view inner = tool_trim(line.substr(1, line.size() - 2));
            size_t sp = inner.find_first_of(" \t");
            section = std::string(inner.substr(0, sp));
            // substr(sp) keeps the separating blank, and the trim removes it.
            arg = sp == std::string_view::npos ? std::string() : std::string(tool_trim(inner.substr(sp)));
            if (section.empty()) {
                err = "line " + std::to_string(line_no) + ": empty section name";
                return -1;
            }
            // Header entries carry no key or value; callers test header to tell them apart.
            tool_ini_entry e;
            e.section = section;
            e.section_arg = arg;
            e.line = line_no;
            e.header = true;
            out.push_back(std::move(e));
            continue;
        }
        // The split is at the first '=', so "a = b=c" gives key "a" and value "b=c"; an empty
        // value is allowed.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            err = "line " + std::to_string(line_no) + ": expected key = value";
            return -1;
        }
        std::string_view key = tool_trim(line.substr(0, eq));
        if (key.empty()) {
            err = "line " + std::to_string(line_no) + ": empty key";
            return -1;
        }
        // Key lines before any header carry an empty section and arg.
        tool_ini_entry e;
        e.section = section;
        e.section_arg = arg;
        e.key = std::string(key);
        e.value = std::string(tool_trim(line.substr(eq + 1)));
        e.line = line_no;
        out.push_back(std::move(e));
    }
    return 0;
}

int tool_read_text(const char *path, std::string &text, std::string &err)
{
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        err = std::string(path) + ": " + strerror(errno);
        return -1;
    }
    // text is cleared only after open succeeds; after a later read failure it holds the bytes read
    // so far.
    text.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = std::string(path) + ": " + strerror(errno);
            return -1;
        }
        if (n == 0)
            break;
        // The check runs before the append, so a file of exactly MAX_FILE bytes is accepted and
        // one more byte fails.
        if (text.size() + static_cast<size_t>(n) > MAX_FILE) {
            err = std::string(path) + ": file larger than 1 MiB";
            return -1;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    return 0;
}

int tool_ini_read_file(const char *path, std::vector<tool_ini_entry> &out, std::string &err)
{
    std::string text;
    if (tool_read_text(path, text, err) != 0)
        return -1;
    return tool_ini_parse(text, out, err);
}

int tool_parse_u32(std::string_view s, uint32_t max, uint32_t *out)
{
    s = tool_trim(s);
    unsigned base = 10;
    // The size > 2 test sends a bare "0x" down the decimal path, where 'x' is rejected.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    // Ten characters fit both "4294967295" and an eight-digit hex value, but "00000000001" fails
    // on length alone.
    if (s.empty() || s.size() > 10)
        return -1;
    uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return -1;
        v = v * base + d;
        // Checking after every digit keeps v far below uint64 overflow; with max 65535, "70000"
        // fails at its last digit, and max 0 accepts only "0" or "0x0".
        if (v > max)
            return -1;
    }
    *out = static_cast<uint32_t>(v);
    return 0;
}

// Matching is exact after trimming, so "Yes" or "TRUE" returns -1 and leaves *out untouched.
int tool_parse_bool(std::string_view s, bool *out)
{
    s = tool_trim(s);
    for (const char *t : {"yes", "on", "true", "1"}) {
        if (s == t) {
            *out = true;
            return 0;
        }
    }
    for (const char *f : {"no", "off", "false", "0"}) {
        if (s == f) {
            *out = false;
            return 0;
        }
    }
    return -1;
}

// "a, b,,c" gives {"a", "b", "c"}; an empty string or one made only of separators gives an empty
// vector.
std::vector<std::string> tool_split_words(std::string_view s)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (is_blank(s[i]) || s[i] == ','))
            ++i;
        size_t start = i;
        while (i < s.size() && !is_blank(s[i]) && s[i] != ',')
            ++i;
        if (i > start)
            words.emplace_back(s.substr(start, i - start));
    }
    return words;
}
