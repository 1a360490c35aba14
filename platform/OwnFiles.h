#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

// Files a privileged process uses by name in a folder that others may write
// into: a name is used only while it holds a regular file of this process's
// own user with one link, so nothing another user made or linked there is
// ever opened, written or renamed as if it were ours.
namespace platform {

struct OwnFileClaim {
    enum class Outcome { Kept, Made, MovedAside, Failed };
    Outcome outcome = Outcome::Failed;
    // What was wrong with the file found ("made by user 1001", "a link",
    // "2 links", "not a regular file"); empty when it was ours.
    std::string why;
    // The name in the same folder the foreign file now has.
    std::string movedTo;
    int error = 0;
};

// Why the file at path (its last part not followed) is not this process's
// own regular file with one link; empty when it is, or when nothing is there
// (*exists then false).
std::string notOwnReason(const std::string& path, bool* exists = nullptr);

// Leaves our own file at path as it is; makes a new empty one (this mode and
// group from the start) when the name is free; moves another user's file or
// folder, any link and a file with more than one link aside to
// "<name>.foreign-<time>" in the same folder and makes a new one. Failed when
// the folder cannot be opened, a folder or other non-file of our own is at
// the name, the foreign entry cannot be moved, or the name is taken again
// before ours is made.
OwnFileClaim claimOwnFile(const std::string& path, mode_t mode, std::optional<gid_t> group);

}  // namespace platform
