// Whole-record reads and writes on pipes. A record is only ever handled
// whole; a signal or a full pipe may split one write or read into several.
//
// Return 0 when all `len` bytes moved, -1 on error or end of file (errno
// is 0 at end of file).
#pragma once

#include <cstddef>

int orla_write_full(int fd, const void *buf, size_t len);
int orla_read_full(int fd, void *buf, size_t len);

// Owns a descriptor and closes it once.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
    unique_fd &operator=(unique_fd &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};
