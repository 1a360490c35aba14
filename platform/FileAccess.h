#pragma once

#include <string>
#include <sys/types.h>

// Giving a group access to a file or folder.
namespace platform {

// Adds (or widens) a POSIX ACL entry for the group: read and write, and
// search for a folder. Where the filesystem keeps no ACLs the file's group
// becomes the group with the group bits set instead. Folders also get the
// sticky bit, so members may create files there but not remove others'.
// Returns 0 or the system's error number; *failedStep names the step that failed
// (0 reading the ACL, 1 merging the entry, 2 writing it back). The path is
// opened without following a link in its last part (ELOOP, step 0), and a
// file that rightsChangeRefusal (platform/PrivateFiles.h) refuses is left as
// it is (EPERM, step 0).
int grantGroupReadWrite(const std::string& path, gid_t group, int* failedStep = nullptr);
// The same on a file or folder opened with openForRights.
int grantGroupReadWrite(int fd, gid_t group, int* failedStep = nullptr);

}  // namespace platform
