#include "platform/FrozenFiles.h"

#include "platform/BeneathFiles.h"
#include "platform/SystemError.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

FileTime fileTime(const statx_timestamp& t) { return {t.tv_sec, t.tv_nsec}; }

int64_t nanos(const FileTime& t) { return t.seconds * 1000000000LL + t.nanoseconds; }

// File times come from the coarse clock: two writes within one of its ticks
// may leave the same time. Twice the tick, and never less than 10 ms.
int64_t settleNanos()
{
    timespec resolution{};
    int64_t tick = 4000000;
    if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) == 0)
        tick = resolution.tv_sec * 1000000000LL + resolution.tv_nsec;
    return std::max<int64_t>(2 * tick, 10000000);
}

class SnapshotFile final : public FrozenFile {
public:
    SnapshotFile(std::string path, const FileOwnership& ownership) : FrozenFile(std::move(path), ownership) {}
};

class CloneFile final : public FrozenFile {
public:
    CloneFile(std::string path, const FileOwnership& ownership, std::shared_ptr<UniqueFd> setFd, std::string name)
        : FrozenFile(std::move(path), ownership), setFd_(std::move(setFd)), name_(std::move(name))
    {
    }
    ~CloneFile() override { ::unlinkat(setFd_->get(), name_.c_str(), 0); }

private:
    std::shared_ptr<UniqueFd> setFd_;
    std::string name_;
};

struct Extent {
    off_t offset = 0;
    off_t length = 0;
};

// The parts of the first size bytes that hold data. A filesystem that cannot
// tell holes gives the whole file as data.
std::optional<std::vector<Extent>> dataExtents(int fd, off_t size)
{
    std::vector<Extent> extents;
    for (off_t position = 0; position < size;) {
        const off_t data = ::lseek(fd, position, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break;
        if (data < 0)
            return std::nullopt;
        if (data >= size)
            break;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            return std::nullopt;
        const off_t end = std::min(hole, size);
        extents.push_back({data, end - data});
        position = end;
    }
    return extents;
}

// The blocks the extents take once written.
uint64_t allocatedSize(const std::vector<Extent>& extents, uint64_t blockSize)
{
    blockSize = std::max<uint64_t>(blockSize, 1);
    uint64_t total = 0;
    for (const Extent& extent : extents) {
        const uint64_t first = uint64_t(extent.offset) / blockSize;
        const uint64_t end = (uint64_t(extent.offset + extent.length) + blockSize - 1) / blockSize;
        total += (end - first) * blockSize;
    }
    return total;
}

bool writeRange(int from, int to, off_t offset, off_t length)
{
    char buffer[65536];
    while (length > 0) {
        const ssize_t got = ::pread(from, buffer, size_t(std::min<off_t>(length, sizeof buffer)), offset);
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::pwrite(to, buffer + done, size_t(got - done), offset + done);
            if (put < 0 && errno != EINTR)
                return false;
            done += put > 0 ? put : 0;
        }
        offset += got;
        length -= got;
    }
    return true;
}

// One range of one open file into the same place of another, in the kernel
// where it can. A file that shrank meanwhile ends the range early; the
// caller's check of the file's stamp finds that.
bool copyRange(int from, int to, off_t offset, off_t length)
{
    off_t in = offset;
    off_t out = offset;
    while (length > 0) {
        const ssize_t copied = ::copy_file_range(from, &in, to, &out, size_t(length), 0);
        if (copied == 0)
            return true;
        if (copied > 0) {
            length -= copied;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return false;
        return writeRange(from, to, in, length);
    }
    return true;
}

// The data of the first size bytes, the holes left as holes, once the space
// it takes is held.
bool copyData(int from, int to, off_t size, CopySpace& space)
{
    const auto extents = dataExtents(from, size);
    struct statvfs volume {};
    if (!extents || ::fstatvfs(to, &volume) != 0)
        return false;
    const auto held = space.hold(volume, allocatedSize(*extents, volume.f_frsize));
    if (!held) {
        errno = ENOSPC;
        return false;
    }
    for (const Extent& extent : *extents) {
        if (!copyRange(from, to, extent.offset, extent.length))
            return false;
    }
    return ::ftruncate(to, size) == 0;
}

// A clone where the filesystem shares blocks, else a copy.
bool cloneOrCopy(int from, int to, off_t size, CopySpace& space)
{
    if (::ioctl(to, FICLONE, from) == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOTTY && errno != EXDEV && errno != EINVAL)
        return false;
    return copyData(from, to, size, space);
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const
{
    return inode == other.inode && size == other.size && nanos(modification) == nanos(other.modification) &&
           nanos(change) == nanos(other.change);
}

UniqueFd openRegularBeneath(int rootFd, const std::string& relative)
{
    struct stat file {};
    UniqueFd fd = openFileBeneath(rootFd, relative, O_RDONLY | O_NOCTTY, &file);
    struct stat root {};
    if (fd.valid() && (::fstat(rootFd, &root) != 0 || root.st_dev != file.st_dev)) {
        // A nested btrfs subvolume is crossed without a mount: its files are
        // no part of this volume's.
        errno = EXDEV;
        setLastErrorFromErrno();
        return UniqueFd();
    }
    return fd;
}

std::optional<FileStamp> stampOf(int fd)
{
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME, &st) != 0) {
        setLastErrorFromErrno();
        return std::nullopt;
    }
    return FileStamp{st.stx_ino, st.stx_size, fileTime(st.stx_mtime), fileTime(st.stx_ctime)};
}

FileTime timeNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return {now.tv_sec, uint32_t(now.tv_nsec)};
}

bool settledBefore(const FileStamp& stamp, const FileTime& since)
{
    const int64_t limit = nanos(since) - settleNanos();
    return nanos(stamp.modification) <= limit && nanos(stamp.change) <= limit;
}

bool journalBeside(int rootFd, const std::string& relative)
{
    const UniqueFd journal = openRegularBeneath(rootFd, relative + "-journal");
    if (!journal.valid())
        return false;
    unsigned char header[8] = {};
    const ssize_t got = ::pread(journal.get(), header, sizeof header, 0);
    if (got <= 0)
        return false;
    for (ssize_t i = 0; i < got; ++i) {
        if (header[i] != 0)
            return true;
    }
    return false;
}

std::optional<FileOwnership> ownershipOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        setLastErrorFromErrno();
        return std::nullopt;
    }
    return FileOwnership{st.st_mode & 07777, st.st_uid, st.st_gid};
}

std::unique_ptr<FrozenFile> frozenInSnapshot(std::string path, int fd)
{
    const auto ownership = ownershipOf(fd);
    if (!ownership)
        return nullptr;
    return std::make_unique<SnapshotFile>(std::move(path), *ownership);
}

std::unique_ptr<CopySpace::Held> CopySpace::hold(const struct statvfs& volume, uint64_t bytes)
{
    const uint64_t available = uint64_t(volume.f_bavail) * volume.f_frsize;
    const uint64_t keptFree = uint64_t(volume.f_blocks) * volume.f_frsize / 20;
    std::lock_guard lock(mutex_);
    if (held_ + bytes + keptFree > available)
        return nullptr;
    held_ += bytes;
    return std::make_unique<Held>(*this, bytes);
}

void CopySpace::release(uint64_t bytes)
{
    std::lock_guard lock(mutex_);
    held_ -= bytes;
}

std::unique_ptr<FrozenFile> freezeByCopy(int rootFd, const std::string& relative, std::shared_ptr<UniqueFd> setFd,
                                          const std::string& setPath, const std::string& name, CopySpace& space)
{
    UniqueFd source = openRegularBeneath(rootFd, relative);
    if (!source.valid())
        return nullptr;
    return freezeOpenByCopy(std::move(source), rootFd, relative, std::move(setFd), setPath, name, space);
}

std::unique_ptr<FrozenFile> freezeOpenByCopy(UniqueFd source, int rootFd, const std::string& relative,
                                              std::shared_ptr<UniqueFd> setFd, const std::string& setPath,
                                              const std::string& name, CopySpace& space)
{
    const FileTime start = timeNow();
    const auto before = stampOf(source.get());
    if (!before)
        return nullptr;
    // Read after the stamp: a change of mode or owner from here on changes
    // the stamp as well.
    const auto ownership = ownershipOf(source.get());
    if (!ownership)
        return nullptr;
    const UniqueFd clone(::openat(setFd->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!clone.valid()) {
        setLastErrorFromErrno();
        return nullptr;
    }
    // Owned from here on, so that every way out removes it.
    auto frozen = std::make_unique<CloneFile>(setPath + '/' + name, *ownership, setFd, name);
    if (!cloneOrCopy(source.get(), clone.get(), off_t(before->size), space)) {
        setLastErrorFromErrno();
        return nullptr;
    }
    // A write while the copy was made, or a transaction open at the time,
    // leaves a copy that is no one moment's content.
    const auto after = stampOf(source.get());
    if (!after || !(*after == *before) || !settledBefore(*before, start) || journalBeside(rootFd, relative)) {
        setLastError(ErrorSharingViolation);
        return nullptr;
    }
    return frozen;
}

}  // namespace platform
