/*
 * Loops write and read until every byte of a record has moved, retrying after EINTR, and closes
 * descriptors for unique_fd.
 */
#include "core/orla_io.h"

#include <unistd.h>

#include <cerrno>

int orla_write_full(int fd, const void *buf, size_t len)
{
    const auto *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int orla_read_full(int fd, void *buf, size_t len)
{
    auto *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // End of file in the middle of a record is a failure; errno 0 tells it apart from a read
        // error.
        if (n == 0) {
            errno = 0;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

void unique_fd::reset(int fd)
{
    // Only a held descriptor is closed, so resetting an empty unique_fd closes nothing.
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}
