#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What the system reads of a file or folder (statx; symbolic links followed).
namespace platform {

struct FileTime {
    int64_t seconds = 0;      // since 1970-01-01 UTC
    uint32_t nanoseconds = 0;
};

struct FileStatus {
    uint64_t device = 0;  // the filesystem (a btrfs subvolume counts as its own)
    uint64_t inode = 0;
    bool isDirectory = false;
    bool hasWriteBits = false;  // any of the owner, group or other write bits
    uint64_t size = 0;
    std::optional<FileTime> birth;  // absent when the filesystem does not keep it
    FileTime access;
    FileTime modification;
    FileTime change;  // of the inode: contents, permissions, owner or links
};

// Nothing when the path cannot be examined; the thread's last error says why.
std::optional<FileStatus> fileStatus(const std::string& path);

// The bytes an unprivileged writer may still put on the filesystem that holds
// the path; nothing when it cannot be asked.
std::optional<int64_t> availableBytes(const std::string& path);

}  // namespace platform
