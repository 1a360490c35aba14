#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The process's mount table from /proc/self/mountinfo.
namespace platform {

struct MountEntry {
    int mountId = 0;
    int parentId = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;        // the folder of the filesystem mounted here ("/" for all of it)
    std::string mountPoint;  // absolute, without a trailing '/' except for "/"
    std::string fsType;
    std::string source;
};

// Read afresh only when the kernel reports a change since the last read, so
// callers may ask often. Empty when the table cannot be read.
std::vector<MountEntry> mountTable();

// Changes whenever mountTable() has read a changed table since; what was
// learned about the mounts of an older generation may be stale.
uint64_t mountTableGeneration();

// The longest mount point that holds the absolute path (component-wise);
// "/" when nothing longer does.
std::string mountPointOf(const std::string& absolutePath);

// True when a filesystem is mounted exactly at the folder (links resolved
// first), other than the root filesystem: a folder that merely lies on the
// disk of its parent is refused. False with ENOENT (ENOTDIR) otherwise.
bool isOwnMountPoint(const std::string& absolutePath);

}  // namespace platform
