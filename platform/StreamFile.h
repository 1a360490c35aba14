#pragma once

#include "platform/UniqueFd.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

// Plain file descriptors for the byte streams. Every failure sets the thread's
// last error (platform/SystemError.h) and returns an invalid descriptor or -1.
namespace platform {

// Read-only, as the backup reads a user's file: the access time is left alone
// where the caller may do so, and a file that any process has open for writing
// is refused with ErrorSharingViolation. Where the file system cannot tell
// (no lease support), the file is opened all the same.
UniqueFd openForBackupRead(const std::string& path);

// As openForBackupRead, for a file below an opened folder reached as
// openFileBeneath does (platform/BeneathFiles.h): no link anywhere on the way
// or at the name, no mount crossed, and only a regular file. status, when
// given, receives the opened file's status.
UniqueFd openForBackupReadBeneath(int base, const std::string& relative, struct stat* status = nullptr);

// Read-only, nothing more.
UniqueFd openForRead(const std::string& path);

// Read-only, refusing a symbolic link at the path and anything but a
// regular file (a FIFO is not waited on).
UniqueFd openForReadNoFollow(const std::string& path);

// Write-only, created when missing and truncated.
UniqueFd openForWriteTruncate(const std::string& path);

// One read of up to length bytes (interrupted calls are repeated): the count
// read, 0 at the end of the file, -1 on failure.
int64_t readSome(const UniqueFd& file, void* buffer, int64_t length);

// The current size of the file at the path, -1 when it cannot be asked.
int64_t fileSize(const std::string& path);

}  // namespace platform
