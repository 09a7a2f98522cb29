// Helpers shared by the fuzz targets: a failed invariant ends the run with
// the condition's text, and the readers that take a path get their input
// written to a scratch file first.
#pragma once

#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Checked in every build: the replay runner is built without NDEBUG's
// assert too, and a broken invariant must stop the run with its text.
#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond);      \
            abort();                                                                          \
        }                                                                                     \
    } while (0)

namespace fuzz {

inline std::string_view bytes(const uint8_t *data, size_t size)
{
    return {reinterpret_cast<const char *>(data), size};
}

// True when `text` occurs in the input: what a reader hands out must come
// from what it read.
inline bool taken_from(std::string_view input, std::string_view text)
{
    return text.empty() || input.find(text) != std::string_view::npos;
}

// True when the field holds a terminator.
template <size_t N> bool terminated(const char (&field)[N])
{
    return memchr(field, '\0', N) != nullptr;
}

// A private directory below the working directory (never the host's /tmp),
// removed when the process ends. Readers that take a root prefix are
// pointed at it. Each file in it is a link to an in-memory file: rewriting
// a disk file for every input would bound a run to a few hundred inputs a
// second.
class scratch_tree
{
  public:
    scratch_tree()
    {
        char tmpl[] = "fuzz-scratch.XXXXXX";
        if (!mkdtemp(tmpl)) {
            perror("mkdtemp");
            abort();
        }
        char *abs = realpath(tmpl, nullptr);
        root_ = abs ? abs : tmpl;
        free(abs);
        // As root, a tmpfs in a mount namespace of this process's own: the
        // files rewritten whole (rename, fsync) cost no disk writes, and the
        // mount ends with the process.
        mounted_ = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("fuzz-scratch", root_.c_str(), "tmpfs", 0, "size=64m,mode=0700") == 0;
    }
    ~scratch_tree()
    {
        if (mounted_)
            umount2(root_.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        for (auto &f : files_)
            close(f.second);
    }
    scratch_tree(const scratch_tree &) = delete;
    scratch_tree &operator=(const scratch_tree &) = delete;

    const std::string &root() const { return root_; }

    // Gives `rel` (starting with '/') below the root the content `data`,
    // creating its folders the first time.
    void write(const std::string &rel, const uint8_t *data, size_t size)
    {
        int fd = file(rel);
        if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
            perror(rel.c_str());
            abort();
        }
    }

    // Makes `rel` a regular file holding `data`, for readers that replace
    // the file themselves.
    void put(const std::string &rel, std::string_view data)
    {
        std::string path = root_ + rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        FILE *f = fopen(path.c_str(), "we");
        if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) {
            perror(path.c_str());
            abort();
        }
    }

    // The content of the regular file `rel`.
    std::string get(const std::string &rel) const
    {
        std::string out;
        if (FILE *f = fopen((root_ + rel).c_str(), "re")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                out.append(buf, n);
            fclose(f);
        }
        return out;
    }

  private:
    int file(const std::string &rel)
    {
        for (auto &f : files_)
            if (f.first == rel)
                return f.second;
        int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
        std::string path = root_ + rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::string target = "/proc/self/fd/" + std::to_string(fd);
        if (fd < 0 || symlink(target.c_str(), path.c_str()) != 0) {
            perror(path.c_str());
            abort();
        }
        files_.emplace_back(rel, fd);
        return fd;
    }

    std::string root_;
    bool mounted_ = false;
    std::vector<std::pair<std::string, int>> files_;
};

// The process's one scratch tree.
inline scratch_tree &scratch()
{
    static scratch_tree tree;
    return tree;
}

}  // namespace fuzz
