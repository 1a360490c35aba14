#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Reads and writes on a plain descriptor that repeat interrupted calls. On a
// failure errno tells why.
namespace platform {

// One read: the count read, 0 at the end of the file, -1 on failure.
ssize_t readRetrying(int fd, void* buffer, size_t length);

// Reads until the buffer is full, the file ends or a read fails: the count read.
size_t readUpTo(int fd, void* buffer, size_t length);

// Appends everything up to the end of the file to bytes (a std::string or a
// QByteArray); false on a failed read, with what came before it appended.
template <class Bytes>
bool readToEnd(int fd, Bytes& bytes)
{
    char buffer[8192];
    for (;;) {
        const ssize_t n = readRetrying(fd, buffer, sizeof buffer);
        if (n <= 0)
            return n == 0;
        bytes.append(buffer, n);
    }
}

// False on a failed write.
bool writeAll(int fd, const void* data, size_t length);

// Flushes the file's data and metadata to its device; false on failure.
bool syncDescriptor(int fd);
// The size of the open file, -1 when it cannot be asked.
int64_t descriptorSize(int fd);

}  // namespace platform
