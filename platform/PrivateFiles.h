#pragma once

#include "platform/UniqueFd.h"

#include <optional>
#include <string>
#include <sys/types.h>

// Files and folders that are private from the moment they exist: the mode
// and group are set on the new descriptor before anybody else can open the
// name with wider rights, whatever the process's umask. Rights of what exists
// are changed through a descriptor opened without following a link in the
// last part of the name, so a link put there changes nothing elsewhere.
namespace platform {

// Why this process must not change the rights of the open file, empty when it
// may: only a folder, or a regular file with one name, owned by this
// process's user. A second name (a hard link someone made in a folder open to
// them) may stand for any file on the volume, root's too, so a change meant
// for the name would reach that file. The answer ("it has 2 names ...", or
// of the given name in place of "it") is also kept as this thread's last one.
std::string rightsChangeRefusal(int fd, const std::string& name = {});
// The last refusal of this thread's checks, cleared by the taking; empty when
// the last check let the change through.
std::string takeRightsRefusal();

// Opens an existing regular file or folder (name relative to the folder fd,
// or AT_FDCWD) so that its rights can be changed on the descriptor: never
// through a link (ELOOP), nothing else (EINVAL), and nothing that
// rightsChangeRefusal refuses (EPERM). Invalid, with errno set, on failure.
UniqueFd openForRightsAt(int folder, const std::string& name);
UniqueFd openForRights(const std::string& path);

// Sets an existing file's or folder's group (when given and the caller may)
// and then its mode, through openForRights. Returns 0 or the error number.
int restrictExisting(const std::string& path, mode_t mode, std::optional<gid_t> group = std::nullopt);

// mkdir with this mode, past the umask; an existing folder is left as it is.
// Returns 0 or the error number.
int makeFolderWithMode(const std::string& path, mode_t mode);

// Makes the folder with this mode and (when given and the caller may) group.
// An existing folder loses every right of others (the group bits stay as they
// are, since they carry an ACL's mask); one of another user's is left as it
// is (error 5). Returns 0 or the error number.
int makePrivateFolder(const std::string& path, mode_t mode, std::optional<gid_t> group);

// Creates the file when it is missing (never through a link), with this mode
// and group. An existing file is left as it is. Returns 0 or the error number.
int createPrivateFile(const std::string& path, mode_t mode, std::optional<gid_t> group);

// Sets an open file's group (when given and the caller may) and then its mode,
// unless rightsChangeRefusal refuses (error 5). Returns 0 or the error number.
int restrictDescriptor(int fd, mode_t mode, std::optional<gid_t> group);

// A new file in the folder that no name leads to, with this mode from the
// start: unnamed (O_TMPFILE), or where the filesystem cannot, made under a
// random name that is removed at once. It goes with its last descriptor, also
// when the process dies. Invalid, with the last error set, on failure.
UniqueFd createUnnamedFile(const std::string& folder, mode_t mode);

}  // namespace platform
