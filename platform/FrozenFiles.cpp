#include "platform/FrozenFiles.h"

#include "platform/BeneathFiles.h"
#include "platform/SystemError.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    explicit SnapshotFile(std::string path) : FrozenFile(std::move(path)) {}
};

class CloneFile final : public FrozenFile {
public:
    CloneFile(std::string path, std::shared_ptr<UniqueFd> setFd, std::string name)
        : FrozenFile(std::move(path)), setFd_(std::move(setFd)), name_(std::move(name))
    {
    }
    ~CloneFile() override { ::unlinkat(setFd_->get(), name_.c_str(), 0); }

private:
    std::shared_ptr<UniqueFd> setFd_;
    std::string name_;
};

// The bytes of one open file into another, in the kernel where it can.
bool copyBytes(int from, int to)
{
    for (;;) {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, size_t(1) << 30, 0);
        if (copied == 0)
            return true;
        if (copied > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return false;
        break;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer + done, size_t(got - done));
            if (put < 0 && errno != EINTR)
                return false;
            done += put > 0 ? put : 0;
        }
    }
}

// A clone where the filesystem shares blocks, else a copy.
bool cloneOrCopy(int from, int to)
{
    if (::ioctl(to, FICLONE, from) == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOTTY && errno != EXDEV && errno != EINVAL)
        return false;
    return copyBytes(from, to);
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const
{
    return inode == other.inode && size == other.size && nanos(modification) == nanos(other.modification) &&
           nanos(change) == nanos(other.change);
}

UniqueFd openRegularBeneath(int rootFd, const std::string& relative)
{
    return openFileBeneath(rootFd, relative, O_RDONLY | O_NOCTTY);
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

std::unique_ptr<FrozenFile> frozenInSnapshot(std::string path)
{
    return std::make_unique<SnapshotFile>(std::move(path));
}

std::unique_ptr<FrozenFile> freezeByCopy(int rootFd, const std::string& relative, std::shared_ptr<UniqueFd> setFd,
                                          const std::string& setPath, const std::string& name)
{
    const UniqueFd source = openRegularBeneath(rootFd, relative);
    if (!source.valid())
        return nullptr;
    const FileTime start = timeNow();
    const auto before = stampOf(source.get());
    if (!before)
        return nullptr;
    const UniqueFd clone(::openat(setFd->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!clone.valid()) {
        setLastErrorFromErrno();
        return nullptr;
    }
    // Owned from here on, so that every way out removes it.
    auto frozen = std::make_unique<CloneFile>(setPath + '/' + name, setFd, name);
    if (!cloneOrCopy(source.get(), clone.get())) {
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
