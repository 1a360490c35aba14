/*
 * Wraps raw descriptor calls so that interrupted or partial transfers are carried on rather than
 * returned to the caller; both the bounded read and the header's read-to-end build on the single
 * retrying read.
 */
#include "platform/DescriptorIo.h"

#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

namespace platform {

ssize_t readRetrying(int fd, void* buffer, size_t length)
{
    ssize_t n;
    do {
        n = ::read(fd, buffer, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

size_t readUpTo(int fd, void* buffer, size_t length)
{
    auto* bytes = static_cast<char*>(buffer);
    size_t total = 0;
    while (total < length) {
        const ssize_t n = readRetrying(fd, bytes + total, length - total);
        // End of file and failure both just stop the loop, so a short count alone does not tell
        // them apart.
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    return total;
}

bool writeAll(int fd, const void* data, size_t length)
{
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write may take only part: after 4096 of 10000 bytes, the next call starts at offset
        // 4096 with 5904 left.
        done += static_cast<size_t>(n);
    }
    return true;
}

bool syncDescriptor(int fd) { return ::fsync(fd) == 0; }

int64_t descriptorSize(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return -1;
    return status.st_size;
}

}  // namespace platform
