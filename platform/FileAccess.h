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

// Hands what was granted to groups over to this group: every named-group
// entry of the ACL of another group is removed, the group gets an entry with
// the rights those had (when it has none yet), and the file's group becomes
// this group. The mode's bits are left as they are; a filesystem without
// ACLs only changes the file's group. Returns 0 or the system's error number.
int handOverToGroup(int fd, gid_t group);
// handOverToGroup on the folder (when folderItself) and on each regular file
// right inside it that this process's user owns with one link; what others
// made there is left alone. Nothing is reached through a link. Returns 0 or
// the first error number; a missing folder is no error.
int handOverFolderToGroup(const std::string& folder, gid_t group, bool folderItself);
// The same for a whole tree of this process's user's folders and files (a
// store's objects): every folder and file below, then the folder itself, so
// a tree whose top has the group already was handed over whole before and
// is not walked again. Returns 0 or the first error number.
int handOverTreeToGroup(const std::string& folder, gid_t group);

}  // namespace platform
