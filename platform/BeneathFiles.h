#pragma once

#include "platform/UniqueFd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// Files a root service reads or writes on a user's behalf, reached so that no
// user can steer it: every path is walked from an opened folder (a volume's
// root) with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV),
// so a symbolic link, a ".." that leaves the folder or a mount crossed on the
// way fails the call instead of being followed. Files are handled through the
// descriptor from then on. A new file is written privately (unnamed with
// O_TMPFILE, else under a random name made with O_EXCL | O_NOFOLLOW), gets its
// final mode, owner and times through its descriptor, and only then takes its
// name in the same opened folder: a free name with one link, a name in use
// with a rename, so whatever was there (a link included) is replaced, never
// followed.
//
// Relative paths use '/' and must not be absolute; "" or "." is the folder
// itself. Every failure returns an invalid descriptor, false or nothing, and
// leaves errno and the thread's last error (platform/SystemError.h) set.
namespace platform {

// Opens a folder below base (a descriptor of an opened folder), read-only.
UniqueFd openFolderBeneath(int base, const std::string& relative);
// As openFolderBeneath, making each missing folder on the way with mkdirat
// and this mode (umask does not apply). *made, when given, tells whether the
// last folder was made here.
UniqueFd makeFoldersBeneath(int base, const std::string& relative, mode_t mode, bool* made = nullptr);
// Opens a regular file below base: O_NOFOLLOW on the last name, and the
// opened descriptor must be a regular file (ELOOP for a link, EISDIR for a
// folder, EINVAL for a device, socket or FIFO, which are opened O_NONBLOCK
// and never read). flags: O_RDONLY and extras such as O_NOATIME.
UniqueFd openFileBeneath(int base, const std::string& relative, int flags, struct stat* status = nullptr);
// The status of a name in the folder, links not followed; nothing when absent.
std::optional<struct stat> statBeneath(int base, const std::string& relative);

// "a/b/c" -> {"a/b", "c"}; "c" -> {"", "c"}.
std::pair<std::string, std::string> splitParent(const std::string& relative);

// The root folder of a mounted filesystem.
class VolumeRoot {
public:
    VolumeRoot() = default;
    // Fails with ENOENT unless mountPoint (absolute) is itself where a
    // filesystem is mounted: a bare mount-point folder of an unmounted volume
    // is refused. The caller checks that the volume is the one it expects.
    static VolumeRoot open(const std::string& mountPoint);

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    const std::string& mountPoint() const { return mountPoint_; }
    // The path below the root of an absolute path; nothing when the path is
    // not under the mount point or names a ".." component.
    std::optional<std::string> relativePath(const std::string& absolutePath) const;

private:
    UniqueFd fd_;
    std::string mountPoint_;
};

// Owner and group to give a new file; -1 keeps the creator's.
struct FileOwner {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// A file being written in an opened folder, invisible (or under a random name
// of its own) until publish. Removed unless published.
class PrivateFile {
public:
    PrivateFile() = default;
    // Created with this mode from the start (umask does not apply).
    static PrivateFile create(int folder, mode_t mode);
    ~PrivateFile();
    PrivateFile(PrivateFile&& other) noexcept;
    PrivateFile& operator=(PrivateFile&& other) noexcept;
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    // Owner first (a change of owner clears set-id bits), then the mode.
    bool setOwnerAndMode(const FileOwner& owner, mode_t mode);
    // Modification time (seconds, nanoseconds); the access time is left.
    bool setModificationTime(int64_t seconds, long nanoseconds);
    // Flushes the data (when sync) and gives the file this name in its
    // folder, replacing a file or link there without following it; a folder
    // at the name is never replaced (EISDIR).
    bool publish(const std::string& name, bool sync = true);

private:
    PrivateFile(int folder, UniqueFd fd, std::string name);
    void discard();
    // Links the unnamed file in its folder as name; linkat's result.
    int linkAs(const std::string& name) const;

    int folder_ = -1;
    UniqueFd fd_;
    std::string name_;  // the random name when O_TMPFILE was not available
};

// Sets a descriptor's modification time; the access time is left alone.
bool setModificationTime(int fd, int64_t seconds, long nanoseconds);

// A name of 16 random hexadecimal digits with the suffix.
std::string randomName(const std::string& suffix);

}  // namespace platform
