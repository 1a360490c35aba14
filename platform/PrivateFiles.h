#pragma once

#include "platform/UniqueFd.h"

#include <optional>
#include <string>
#include <sys/types.h>

// Files and folders that are private from the moment they exist: the mode
// and group are set on the new descriptor before anybody else can open the
// name with wider rights, whatever the process's umask.
namespace platform {

// Makes the folder with this mode and (when given and the caller may) group.
// An existing folder loses every right of others (the group bits stay as they
// are, since they carry an ACL's mask). Returns 0 or the error number.
int makePrivateFolder(const std::string& path, mode_t mode, std::optional<gid_t> group);

// Creates the file when it is missing (never through a link), with this mode
// and group. An existing file is left as it is. Returns 0 or the error number.
int createPrivateFile(const std::string& path, mode_t mode, std::optional<gid_t> group);

// Sets an open file's group (when given and the caller may) and then its mode.
// Returns 0 or the error number.
int restrictDescriptor(int fd, mode_t mode, std::optional<gid_t> group);

// A new file in the folder that no name leads to, with this mode from the
// start: unnamed (O_TMPFILE), or where the filesystem cannot, made under a
// random name that is removed at once. It goes with its last descriptor, also
// when the process dies. Invalid, with the last error set, on failure.
UniqueFd createUnnamedFile(const std::string& folder, mode_t mode);

}  // namespace platform
