/*
 * Keeps the files of a volume readable in a fixed state: through a read-only btrfs snapshot where
 * the mount point is a subvolume's root, else through a folder of per-file copies.
 * volumeSnapshots() opens the root and picks the form, create() makes a set inside the hidden
 * folder, and the set's freeze() hands out single files. A set removes itself from the disk when
 * it is destroyed. Sets share ownership of the root and folder descriptors with their maker, so
 * they may outlive it. Failed system calls here are mostly reported through the thread's last
 * error.
 */
#include "platform/VolumeSnapshots.h"

#include "platform/BeneathFiles.h"
#include "platform/FrozenFiles.h"
#include "platform/SystemError.h"
#include "platform/UniqueDir.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

// The root folder of every btrfs subvolume has this inode number.
constexpr uint64_t kSubvolumeRootInode = 256;
// Beside a snapshot: copies of the files it caught inside a transaction.
constexpr const char* kCopiesSuffix = ".copies";

// Made to end a return as "|| fail()". It must directly follow the failed call, since it reads
// errno.
bool fail()
{
    setLastErrorFromErrno();
    return false;
}

bool isBtrfs(int fd)
{
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == BTRFS_SUPER_MAGIC;
}

// The hidden folder, made when asked. Only a folder of this user, on this
// volume, that nobody else may write, counts as ours: anything else placed
// there is refused, never used.
UniqueFd openHiddenFolder(int rootFd, bool create)
{
    // A folder that already exists is no error here; it has to pass the same checks below as a new
    // one.
    if (create && ::mkdirat(rootFd, kSnapshotFolderName, 0700) != 0 && errno != EEXIST) {
        setLastErrorFromErrno();
        return UniqueFd();
    }
    // With O_NOFOLLOW a link in the folder's place fails to open. The checks that follow use the
    // open descriptor, so they concern the very folder that is used afterwards.
    UniqueFd folder(::openat(rootFd, kSnapshotFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        setLastErrorFromErrno();
        return folder;
    }
    struct stat root {};
    struct stat st {};
    if (::fstat(rootFd, &root) != 0 || ::fstat(folder.get(), &st) != 0) {
        setLastErrorFromErrno();
        return UniqueFd();
    }
    // Mode 0700 or 0755 passes, 0770 does not. The device comparison refuses a folder on which
    // another volume is mounted.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) || st.st_dev != root.st_dev) {
        setLastError(ErrorAccessDenied);
        return UniqueFd();
    }
    return folder;
}

std::optional<FileTime> createdTime(int folderFd, const std::string& name)
{
    struct statx st {};
    if (::statx(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME | STATX_TYPE, &st) != 0 ||
        !S_ISDIR(st.stx_mode))
        return std::nullopt;
    // Not every filesystem records a birth time; stx_mask tells whether this one gave it. The
    // modification time stands in, though it moves when entries are added or removed.
    const statx_timestamp& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
    return FileTime{t.tv_sec, t.tv_nsec};
}

bool destroySubvolume(int folderFd, const std::string& name)
{
    btrfs_ioctl_vol_args_v2 args{};
    // The structure starts zeroed and its name field is one byte longer than this limit, so the
    // name stays terminated.
    std::strncpy(args.name, name.c_str(), BTRFS_SUBVOL_NAME_MAX);
    if (::ioctl(folderFd, BTRFS_IOC_SNAP_DESTROY_V2, &args) == 0)
        return true;
    // These three errors can mean that the kernel does not know this request, so the older one is
    // tried. Another error, such as EPERM, is final.
    if (errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL)
        return fail();
    // Kernels older than the second form.
    btrfs_ioctl_vol_args old{};
    std::strncpy(old.name, name.c_str(), BTRFS_PATH_NAME_MAX);
    return ::ioctl(folderFd, BTRFS_IOC_SNAP_DESTROY, &old) == 0 || fail();
}

// A folder of copies holds files only.
bool destroyCopyFolder(int folderFd, const std::string& name)
{
    UniqueFd set(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!set.valid())
        return fail();
    // closedir closes the descriptor it was given, so the stream gets a duplicate and set stays
    // open for the unlinkat calls.
    UniqueDir dir(::fdopendir(::fcntl(set.get(), F_DUPFD_CLOEXEC, 0)));
    if (!dir)
        return fail();
    while (const dirent* entry = ::readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ::unlinkat(set.get(), entry->d_name, 0);
    }
    // The results of the single unlinks are not looked at: whatever is left makes this call fail
    // with ENOTEMPTY.
    return ::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) == 0 || fail();
}

bool destroySetEntry(int folderFd, const std::string& setId)
{
    // The id becomes a file name below, so its form is checked first; a valid one holds no '/' and
    // cannot lead out of the folder.
    if (!isSnapshotSetId(setId)) {
        setLastError(ErrorInvalidParameter);
        return false;
    }
    struct stat st {};
    // The copies go first. If that fails, the set's own entry is still there, so list() goes on
    // showing it and the removal can be repeated.
    const std::string copies = setId + kCopiesSuffix;
    if (::fstatat(folderFd, copies.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        !destroyCopyFolder(folderFd, copies))
        return false;
    // An entry that is already gone counts as removed, so destroying a set twice succeeds.
    if (::fstatat(folderFd, setId.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || fail();
    if (!S_ISDIR(st.st_mode)) {
        setLastError(ErrorAccessDenied);
        return false;
    }
    // What lies on the disk decides, not the volume's form: create() may have fallen back to a
    // plain folder on a btrfs volume, and such a folder has another inode number.
    if (isBtrfs(folderFd) && st.st_ino == kSubvolumeRootInode)
        return destroySubvolume(folderFd, setId);
    return destroyCopyFolder(folderFd, setId);
}

// A folder of ours in the hidden folder, private from the start; exclusive:
// it must be new.
std::shared_ptr<UniqueFd> makeOwnFolder(int folderFd, const std::string& name, bool exclusive)
{
    bool made = false;
    auto fd = std::make_shared<UniqueFd>(makeFoldersBeneath(folderFd, name, 0700, &made));
    if (!fd->valid())
        return nullptr;
    // Without this an existing folder of the same name would be taken over, and its contents mixed
    // with the new set's.
    if (exclusive && !made) {
        setLastError(ErrorAlreadyExists);
        return nullptr;
    }
    return fd;
}

std::string withoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A set removed when it goes, once.
class SetBase : public ISnapshotSet {
public:
    SetBase(std::shared_ptr<UniqueFd> folder, std::string setId) : folder_(std::move(folder)), setId_(std::move(setId)) {}
    // Members of the derived sets are gone by now, so SubvolumeSet has closed its snapshot
    // descriptor before the subvolume is removed. Only folder_ and setId_ are needed here.
    ~SetBase() override { SetBase::destroy(); }
    const std::string& setId() const override { return setId_; }
    bool destroy() override
    {
        std::lock_guard lock(mutex_);
        // A failed removal leaves destroyed_ false, so a later call, or at the latest the
        // destructor, tries again.
        if (!destroyed_)
            destroyed_ = destroySetEntry(folder_->get(), setId_);
        return destroyed_;
    }

protected:
    std::shared_ptr<UniqueFd> folder_;
    std::string setId_;
    std::mutex mutex_;
    bool destroyed_ = false;
};

// Copies named by a counter in one folder of the set.
class CopyFolder {
public:
    CopyFolder(std::shared_ptr<UniqueFd> folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}
    std::unique_ptr<FrozenFile> freeze(int rootFd, const std::string& relative)
    {
        return freezeByCopy(rootFd, relative, folder_, path_, std::to_string(next_.fetch_add(1)), space_);
    }
    std::unique_ptr<FrozenFile> freezeOpen(UniqueFd source, int rootFd, const std::string& relative)
    {
        return freezeOpenByCopy(std::move(source), rootFd, relative, folder_, path_,
                                std::to_string(next_.fetch_add(1)), space_);
    }

private:
    std::shared_ptr<UniqueFd> folder_;
    std::string path_;
    // Copies are named "1", "2" and so on. The counter is atomic so that files frozen at the same
    // time on several threads get different names.
    std::atomic<uint64_t> next_{1};
    CopySpace space_;
};

class SubvolumeSet final : public SetBase {
public:
    SubvolumeSet(std::shared_ptr<UniqueFd> folder, std::string setId, std::shared_ptr<UniqueFd> root,
                 std::string mountPoint, UniqueFd snapshot)
        : SetBase(std::move(folder), std::move(setId)), root_(std::move(root)), mountPoint_(std::move(mountPoint)),
          snapshot_(std::move(snapshot))
    {
    }
    SnapshotForm form() const override { return SnapshotForm::Subvolume; }

    std::unique_ptr<FrozenFile> freeze(const std::string& relative) override
    {
        // The snapshot holds the database and its journal of one moment; a
        // transaction open then leaves a file that is no consistent state,
        // and a file missing there (inside a nested subvolume) is not in it.
        // Those are copied from the live volume once they are at rest.
        const UniqueFd file = openRegularBeneath(snapshot_.get(), relative);
        // With the mount point "/data" and the file "a/b" the path is /data, the hidden folder,
        // the set id, then a/b. For the root volume mountPoint_ is empty, so the path does not
        // start with two slashes.
        if (file.valid() && !journalBeside(snapshot_.get(), relative))
            return frozenInSnapshot(mountPoint_ + '/' + kSnapshotFolderName + '/' + setId_ + '/' + relative, file.get());
        // Not a file to store (a link, a folder, a device): the same below
        // the live root, so it is not looked for there.
        if (!file.valid() && errno != ENOENT && errno != ENOTDIR)
            return nullptr;
        // The copies' folder is made only for a live file that opens: one
        // missing there too (in a nested subvolume) leaves nothing behind.
        UniqueFd live = openRegularBeneath(root_->get(), relative);
        if (!live.valid())
            return nullptr;
        // The open descriptor is handed on, so the file that was checked is the one copied, even
        // if its name is given to another file meanwhile.
        CopyFolder* copies = copyFolder();
        return copies ? copies->freezeOpen(std::move(live), root_->get(), relative) : nullptr;
    }

private:
    CopyFolder* copyFolder()
    {
        // The mutex is the one destroy() takes. It covers only the making of the folder, once for
        // each set; the copying itself runs outside the lock.
        std::lock_guard lock(mutex_);
        if (copies_)
            return copies_.get();
        const std::string name = setId_ + kCopiesSuffix;
        // Not exclusive: a copies' folder that is already there under this set's id is used as it
        // is.
        auto fd = makeOwnFolder(folder_->get(), name, false);
        if (!fd)
            return nullptr;
        copies_ = std::make_unique<CopyFolder>(fd, mountPoint_ + '/' + kSnapshotFolderName + '/' + name);
        return copies_.get();
    }

    std::shared_ptr<UniqueFd> root_;
    std::string mountPoint_;
    UniqueFd snapshot_;
    std::unique_ptr<CopyFolder> copies_;
};

// A folder of per-file copies (clones where the filesystem can make them).
class CopySet final : public SetBase {
public:
    CopySet(SnapshotForm form, std::shared_ptr<UniqueFd> folder, std::string setId, std::shared_ptr<UniqueFd> root,
            std::shared_ptr<UniqueFd> set, std::string setPath)
        : SetBase(std::move(folder), std::move(setId)), form_(form), root_(std::move(root)),
          copies_(std::move(set), std::move(setPath))
    {
    }
    SnapshotForm form() const override { return form_; }
    std::unique_ptr<FrozenFile> freeze(const std::string& relative) override
    {
        return copies_.freeze(root_->get(), relative);
    }

private:
    SnapshotForm form_;
    std::shared_ptr<UniqueFd> root_;
    CopyFolder copies_;
};

class VolumeSnapshots final : public IVolumeSnapshots {
public:
    VolumeSnapshots(SnapshotForm form, std::string mountPoint, UniqueFd root)
        : form_(form), mountPoint_(std::move(mountPoint)), root_(std::make_shared<UniqueFd>(std::move(root)))
    {
    }
    SnapshotForm form() const override { return form_; }

    std::unique_ptr<ISnapshotSet> create(const std::string& setId) override
    {
        if (!isSnapshotSetId(setId)) {
            setLastError(ErrorInvalidParameter);
            return nullptr;
        }
        auto folder = std::make_shared<UniqueFd>(openHiddenFolder(root_->get(), true));
        if (!folder->valid())
            return nullptr;
        // A snapshot that cannot be made is not the end: the set is then built as a folder of
        // copies under the same id.
        if (form_ == SnapshotForm::Subvolume) {
            if (auto set = createSubvolume(folder, setId))
                return set;
        }
        return createCopySet(folder, setId);
    }

    std::vector<OwnSnapshot> list() const override
    {
        std::vector<OwnSnapshot> sets;
        const UniqueFd folder = openHiddenFolder(root_->get(), false);
        if (!folder.valid())
            return sets;
        UniqueDir dir(::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0)));
        // A stream that could not be opened is null, which skips the loop and gives an empty list.
        while (dir) {
            const dirent* entry = ::readdir(dir.get());
            if (!entry)
                break;
            // This passes over ".", ".." and the folders of copies, whose names have 36 + 7 = 43
            // characters and so are no set ids.
            if (!isSnapshotSetId(entry->d_name))
                continue;
            if (const auto created = createdTime(folder.get(), entry->d_name))
                sets.push_back({entry->d_name, *created});
        }
        // Oldest first; the nanoseconds decide between sets made in the same second.
        std::sort(sets.begin(), sets.end(), [](const OwnSnapshot& a, const OwnSnapshot& b) {
            return a.created.seconds != b.created.seconds ? a.created.seconds < b.created.seconds
                                                          : a.created.nanoseconds < b.created.nanoseconds;
        });
        return sets;
    }

    bool destroy(const std::string& setId) override
    {
        // No hidden folder means there is no set to remove, which counts as success. The test
        // relies on openHiddenFolder() having set the last error from ENOENT; any other failure
        // returns false.
        const UniqueFd folder = openHiddenFolder(root_->get(), false);
        if (!folder.valid())
            return lastError() == ErrorFileNotFound;
        return destroySetEntry(folder.get(), setId);
    }

private:
    std::unique_ptr<ISnapshotSet> createSubvolume(const std::shared_ptr<UniqueFd>& folder, const std::string& setId)
    {
        btrfs_ioctl_vol_args_v2 args{};
        args.fd = root_->get();
        args.flags = BTRFS_SUBVOL_RDONLY;
        std::strncpy(args.name, setId.c_str(), BTRFS_SUBVOL_NAME_MAX);
        // The request goes to the folder that will hold the snapshot, while args.fd names the
        // subvolume to capture.
        if (::ioctl(folder->get(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) {
            setLastErrorFromErrno();
            return nullptr;
        }
        UniqueFd snapshot(::openat(folder->get(), setId.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!snapshot.valid()) {
            setLastErrorFromErrno();
            // A snapshot that cannot be opened is removed again. That also frees its name for
            // createCopySet(), which insists on a new folder.
            destroySetEntry(folder->get(), setId);
            return nullptr;
        }
        return std::make_unique<SubvolumeSet>(folder, setId, root_, mountPoint_, std::move(snapshot));
    }

    std::unique_ptr<ISnapshotSet> createCopySet(const std::shared_ptr<UniqueFd>& folder, const std::string& setId)
    {
        auto set = makeOwnFolder(folder->get(), setId, true);
        if (!set)
            return nullptr;
        // A volume whose snapshot failed still clones.
        const SnapshotForm form = form_ == SnapshotForm::Subvolume ? SnapshotForm::FileClone : form_;
        return std::make_unique<CopySet>(form, folder, setId, root_, std::move(set),
                                         mountPoint_ + '/' + kSnapshotFolderName + '/' + setId);
    }

    SnapshotForm form_;
    std::string mountPoint_;
    std::shared_ptr<UniqueFd> root_;
};

// Whether the filesystem clones files: an empty clone between two unnamed
// files, which leaves no trace on the volume.
bool clonesFiles(int rootFd)
{
    // Unnamed files need O_TMPFILE; where the filesystem or the rights do not allow it, the answer
    // is no, just as for a failed clone.
    const UniqueFd source(::openat(rootFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    const UniqueFd target(::openat(rootFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    return source.valid() && target.valid() && ::ioctl(target.get(), FICLONE, source.get()) == 0;
}

SnapshotForm formOf(int rootFd)
{
    struct statfs fs {};
    struct stat st {};
    if (::fstatfs(rootFd, &fs) != 0 || ::fstat(rootFd, &st) != 0)
        return SnapshotForm::LiveRead;
    // Only a whole subvolume can be captured, so a btrfs folder mounted from inside one, with
    // another inode number, goes on to the clone test. A volume that cannot be examined is read
    // live.
    if (fs.f_type == BTRFS_SUPER_MAGIC && st.st_ino == kSubvolumeRootInode)
        return SnapshotForm::Subvolume;
    if ((fs.f_type == BTRFS_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC) && clonesFiles(rootFd))
        return SnapshotForm::FileClone;
    return SnapshotForm::LiveRead;
}

}  // namespace

bool isSnapshotSetId(const std::string& name)
{
    if (name.size() != 36)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12, as in a UUID.
        // Capital letters are refused, so an id has a single spelling.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::unique_ptr<IVolumeSnapshots> volumeSnapshots(const std::string& mountPoint, bool liveOnly)
{
    // "/mnt/data/" becomes "/mnt/data", while "/" keeps its slash so that it can still be opened.
    const std::string root = withoutTrailingSlash(mountPoint);
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        setLastErrorFromErrno();
        return nullptr;
    }
    const SnapshotForm form = liveOnly ? SnapshotForm::LiveRead : formOf(fd.get());
    // The root volume is stored as an empty text, because the paths built later add their own '/'
    // after the mount point.
    return std::make_unique<VolumeSnapshots>(form, root == "/" ? std::string() : root, std::move(fd));
}

}  // namespace platform
