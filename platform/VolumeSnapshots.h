#pragma once

#include "platform/FileStatus.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

// Point-in-time copies of a mounted volume, made so that files written all
// the time (databases, mail stores) are read as they were at one moment.
// Each filesystem gets the form it supports:
//  - btrfs: a read-only snapshot of the mounted subvolume;
//  - xfs with reflink (and btrfs where no snapshot can be made): a clone of
//    each file, made when the file is about to be read (per file, not per
//    volume);
//  - anything else: the live file read into a copy, taken only when it kept
//    its size and times all through the read.
// A file is read from its frozen form twice (digest, then store) and both
// reads see the same bytes. Snapshots and copies live in a hidden folder of
// ours at the volume's root, one entry per set id (and "<set id>.copies" for
// the files a snapshot caught inside a transaction); nothing outside that
// folder is ever listed or deleted.
namespace platform {

inline constexpr const char* kSnapshotFolderName = ".tarvik-snapshots";

enum class SnapshotForm { Subvolume, FileClone, LiveRead };

// Permission bits, owner and group of a file.
struct FileOwnership {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The bytes of one file as of one moment, readable at path() (a file of
// ours, or inside a read-only snapshot) while the object lives. A copy of
// ours is private to us; ownership() is the frozen file's own, as its owner
// set it.
class FrozenFile {
public:
    virtual ~FrozenFile() = default;
    FrozenFile(const FrozenFile&) = delete;
    FrozenFile& operator=(const FrozenFile&) = delete;

    const std::string& path() const { return path_; }
    const FileOwnership& ownership() const { return ownership_; }

protected:
    FrozenFile(std::string path, const FileOwnership& ownership) : path_(std::move(path)), ownership_(ownership) {}

private:
    std::string path_;
    FileOwnership ownership_;
};

// One set of ours. Destroyed with the object unless destroy() ran already,
// so a set never outlives the pass that made it.
class ISnapshotSet {
public:
    virtual ~ISnapshotSet() = default;
    virtual SnapshotForm form() const = 0;
    virtual const std::string& setId() const = 0;
    // relative: the file's path below the volume's mount point, without a
    // leading '/'. Reached without following links or leaving the volume; a
    // file that is not a regular file, or that is being written (a database
    // with a live rollback journal beside it, a file changed while it was
    // copied) gives null with the last error set (ErrorSharingViolation for
    // a busy file, so the caller may try again shortly). A copy keeps the
    // file's holes; one whose data would leave the volume less free space
    // than the blocks kept for root and a twentieth of the volume is not
    // made (ErrorDiskFull). Safe from several threads at once.
    virtual std::unique_ptr<FrozenFile> freeze(const std::string& relative) = 0;
    // Removes the set now; true when it is gone.
    virtual bool destroy() = 0;
};

// A set of ours found in the hidden folder.
struct OwnSnapshot {
    std::string setId;
    FileTime created;
};

// The point-in-time copies of one mounted volume.
class IVolumeSnapshots {
public:
    virtual ~IVolumeSnapshots() = default;
    virtual SnapshotForm form() const = 0;
    // setId: 36 characters, the text form of a UUID without braces. Null with
    // the last error set when the set cannot be made.
    virtual std::unique_ptr<ISnapshotSet> create(const std::string& setId) = 0;
    // Our sets in the hidden folder, oldest first. Entries of other names
    // (and anything outside the folder) are not ours and never listed.
    virtual std::vector<OwnSnapshot> list() const = 0;
    // Deletes one set of ours by its id; true when it is gone (or was never
    // there).
    virtual bool destroy(const std::string& setId) = 0;
};

// The form the volume mounted at mountPoint supports. liveOnly forces the
// live-read form (removable volumes). Null when the mount point cannot be
// opened. Nothing is made on the volume before create().
std::unique_ptr<IVolumeSnapshots> volumeSnapshots(const std::string& mountPoint, bool liveOnly = false);

// The set id form: a UUID's 36-character text, lower case, without braces.
bool isSnapshotSetId(const std::string& name);

}  // namespace platform
