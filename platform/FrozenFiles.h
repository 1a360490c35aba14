#pragma once

#include "platform/UniqueFd.h"
#include "platform/VolumeSnapshots.h"

#include <sys/statvfs.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The per-file pieces of the snapshot forms: opening a file below a root
// without links or mount crossings, telling whether it is at rest, and the
// two kinds of frozen file.
namespace platform {

// Opens a regular file below the folder rootFd for reading: no symbolic link
// anywhere on the way, no mount crossed, no ".." (openFileBeneath), and on
// rootFd's own device (EXDEV for a file in a nested btrfs subvolume). Invalid
// with errno and the last error set.
UniqueFd openRegularBeneath(int rootFd, const std::string& relative);

// What tells whether a file changed: identity, size and both change times.
struct FileStamp {
    uint64_t inode = 0;
    uint64_t size = 0;
    FileTime modification;
    FileTime change;
    bool operator==(const FileStamp&) const;
};
std::optional<FileStamp> stampOf(int fd);

// True when neither time of the stamp is so close to `since` that a write
// in the same clock tick could have left it unchanged.
bool settledBefore(const FileStamp& stamp, const FileTime& since);
FileTime timeNow();

// True when the rollback journal some databases keep beside a file while a
// transaction is open ("<name>-journal", not empty, its header not cleared)
// exists below rootFd.
bool journalBeside(int rootFd, const std::string& relative);

// Permission bits, owner and group of an open file.
std::optional<FileOwnership> ownershipOf(int fd);

// A file inside a read-only snapshot, which nothing changes; fd is that file
// opened.
std::unique_ptr<FrozenFile> frozenInSnapshot(std::string path, int fd);

// The space the copies of one set take on their volume while they are made.
// A copy is made only when its data, beside that of the copies being made at
// the same time, leaves the volume at least what is kept for root and a
// twentieth of its size free: the service writes as root, and a user's file
// must not make it take the space others need.
class CopySpace {
public:
    // Space held for one copy until it goes.
    class Held {
    public:
        Held(CopySpace& space, uint64_t bytes) : space_(space), bytes_(bytes) {}
        ~Held() { space_.release(bytes_); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        CopySpace& space_;
        uint64_t bytes_;
    };

    // volume: the filesystem that takes the copy, as it is now.
    std::unique_ptr<Held> hold(const struct statvfs& volume, uint64_t bytes);

private:
    void release(uint64_t bytes);

    std::mutex mutex_;
    uint64_t held_ = 0;
};

// A copy of the file below rootFd made as name in the folder setFd (a clone
// where the filesystem can, else its data without its holes, when space
// allows), taken only when the file was not written while it was made;
// removed when the result goes.
std::unique_ptr<FrozenFile> freezeByCopy(int rootFd, const std::string& relative, std::shared_ptr<UniqueFd> setFd,
                                          const std::string& setPath, const std::string& name, CopySpace& space);
// The same for a file already opened with openRegularBeneath (source) below
// rootFd at relative.
std::unique_ptr<FrozenFile> freezeOpenByCopy(UniqueFd source, int rootFd, const std::string& relative,
                                              std::shared_ptr<UniqueFd> setFd, const std::string& setPath,
                                              const std::string& name, CopySpace& space);

}  // namespace platform
