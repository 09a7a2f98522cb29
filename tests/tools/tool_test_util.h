// Helpers for the lab-tool tests: a private scratch directory under the
// test's working directory (never the machine's /tmp), running a program
// with a given environment, and reading files back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tooltest {

class scratch_dir {
public:
    scratch_dir()
    {
        std::string tmpl = (std::filesystem::current_path() / "tooltest-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~scratch_dir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);)
        lines.push_back(l);
    return lines;
}

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string drain(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

// Runs argv[0] (a path) with the current environment plus `env`
// ("NAME=value"), waits, and returns its exit status and output.
inline run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {})
{
    run_result r;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        for (const auto &e : env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> a;
        for (const auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // Outputs are small; reading one pipe to its end before the other is fine.
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Value of a top-level key in one of our flat JSON lines, as raw text
// (strings without their quotes). Empty when absent.
inline std::string json_get(const std::string &line, const std::string &key)
{
    std::string pat = "\"" + key + "\":";
    size_t p = line.find(pat);
    if (p == std::string::npos)
        return {};
    p += pat.size();
    if (p < line.size() && line[p] == '"') {
        size_t e = p + 1;
        while (e < line.size() && line[e] != '"')
            e += line[e] == '\\' ? 2 : 1;
        return line.substr(p + 1, e - p - 1);
    }
    size_t e = line.find_first_of(",}", p);
    if (line[p] == '[')
        e = line.find(']', p) + 1;
    return line.substr(p, e - p);
}

// The strings of a top-level array of one of our flat JSON lines (the
// stand-in tool's "argv"), unescaped. Empty when absent.
inline std::vector<std::string> json_strings(const std::string &line, const std::string &key)
{
    const std::string raw = json_get(line, key);
    std::vector<std::string> out;
    for (size_t p = 1; p < raw.size() && raw[p] == '"';) {
        std::string w;
        for (++p; p < raw.size() && raw[p] != '"'; ++p)
            w += raw[p] == '\\' && p + 1 < raw.size() ? raw[++p] : raw[p];
        out.push_back(w);
        p += 2;  // the closing quote and ',' or ']'
    }
    return out;
}

inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put16(std::vector<uint8_t> &b, size_t off, uint16_t v)
{
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}
inline void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void put_text(std::vector<uint8_t> &b, size_t off, const std::string &s)
{
    memcpy(&b[off], s.data(), s.size());
}

inline bool readable(int fd, int ms)
{
    pollfd p {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// One whole PDU (its length taken from the header), or empty after `ms`
// without progress.
inline std::vector<uint8_t> recv_pdu(int fd, int ms = 2000)
{
    std::vector<uint8_t> b(12);
    auto read_n = [&](uint8_t *p, size_t n) {
        for (size_t got = 0; got < n;) {
            if (!readable(fd, ms))
                return false;
            ssize_t r = recv(fd, p + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };
    if (!read_n(b.data(), 12))
        return {};
    b.resize(12 + be16(&b[4]));
    if (!read_n(b.data() + 12, b.size() - 12))
        return {};
    return b;
}

}  // namespace tooltest
