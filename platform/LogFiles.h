#pragma once

#include "platform/UniqueFd.h"

#include <optional>
#include <string>
#include <sys/types.h>

// Log files that no other user can read at any time: a new file is made with
// no rights at all and gets its group and mode through the descriptor before
// anything is written, whatever the umask; a link at the name is never
// followed.
namespace platform {

// Opens the file for writing with extraFlags (O_APPEND or O_TRUNC), making it
// when missing. It gets this mode and group; where the group cannot be given
// (a user outside it), the group's bits are dropped instead. An existing file
// of this user is brought to the same rights; one of another user keeps its
// own. Invalid, with errno set, on failure: also for a link or anything but a
// regular file at the name.
UniqueFd openLogFile(const std::string& path, int extraFlags, mode_t mode, std::optional<gid_t> group);

}  // namespace platform
