/*
 * Resolves paths from an opened folder, and creates, fills and names files there. Folder and file
 * opens below a base go through openat2Retrying, which adds the resolve limits, and later steps
 * use the descriptor it returns. VolumeRoot supplies a base and turns absolute paths into relative
 * ones. A PrivateFile is created, written through fd(), given owner, mode and time, then
 * published; destroyed earlier, it removes its file. It borrows the folder descriptor, which must
 * stay open while the object can still use it.
 */
#include "platform/BeneathFiles.h"

#include "platform/SystemError.h"

#include <linux/openat2.h>
#include <openssl/rand.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace platform {

namespace {

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;

// Callers with another return type use this for the error alone and drop the descriptor.
UniqueFd failed(int errnoValue)
{
    errno = errnoValue;
    setLastErrorFromErrno();
    return UniqueFd();
}

std::string orDot(const std::string& relative) { return relative.empty() ? std::string(".") : relative; }

bool validRelative(const std::string& relative) { return relative.empty() || relative.front() != '/'; }

UniqueFd openat2Retrying(int base, const std::string& relative, uint64_t flags, uint64_t mode = 0)
{
    if (!validRelative(relative))
        return failed(EINVAL);
    // Zeroed because the kernel rejects fields and bits it does not know; mode too must stay 0
    // unless the flags create a file.
    struct open_how how {};
    how.flags = flags | O_CLOEXEC;
    how.mode = mode;
    how.resolve = kResolve;
    const std::string path = orDot(relative);
    long fd;
    // EAGAIN is openat2's answer when a rename or mount during the walk kept it from proving that
    // a ".." stayed beneath the base.
    do {
        fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd < 0) {
        setLastErrorFromErrno();
        return UniqueFd();
    }
    return UniqueFd(static_cast<int>(fd));
}

bool failedBool()
{
    setLastErrorFromErrno();
    return false;
}

}  // namespace

std::pair<std::string, std::string> splitParent(const std::string& relative)
{
    const size_t slash = relative.rfind('/');
    if (slash == std::string::npos)
        return {std::string(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

UniqueFd openFolderBeneath(int base, const std::string& relative)
{
    return openat2Retrying(base, relative, O_RDONLY | O_DIRECTORY);
}

UniqueFd makeFoldersBeneath(int base, const std::string& relative, mode_t mode, bool* made)
{
    if (made)
        *made = false;
    if (!validRelative(relative))
        return failed(EINVAL);
    // Opening "" gives a second descriptor of base, so the walk can close the folders it leaves
    // without touching the caller's.
    UniqueFd current = openFolderBeneath(base, std::string());
    size_t start = 0;
    while (current.valid() && start < relative.size()) {
        // "a//b" yields "a", "" and "b", moving start to 2, 3 and 5; the empty part is skipped,
        // and 5 is past the size of 4.
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".")
            continue;
        // EXDEV is also what openat2 gives for a path that leaves its base; here even "a/../b",
        // which would stay inside, is refused.
        if (name == "..")
            return failed(EXDEV);
        UniqueFd next = openFolderBeneath(current.get(), name);
        // EEXIST means someone else made the name after the first open. The second open takes it
        // under the same resolve limits, so a link put there still fails.
        if (!next.valid() && errno == ENOENT) {
            if (::mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST)
                return failed(errno);
            next = openFolderBeneath(current.get(), name);
            // Made here: the mode is set exactly, whatever the umask took.
            if (next.valid() && ::fchmod(next.get(), mode) != 0)
                return failed(errno);
            // Past the end, this was the last component: for "a/b", of size 3, start is 2 after
            // "a" and 4 after "b".
            if (made && start >= relative.size())
                *made = next.valid();
        }
        current = std::move(next);
    }
    return current;
}

UniqueFd openFileBeneath(int base, const std::string& relative, int flags, struct stat* status)
{
    // Looked at before it is opened for reading, so a device is never opened;
    // the read open checks again that it is the same regular file.
    struct stat seen {};
    {
        // With O_PATH and O_NOFOLLOW together, a link as the last name is opened itself instead of
        // refused, so the S_ISLNK check below is what gives ELOOP.
        UniqueFd path = openat2Retrying(base, relative, O_PATH | O_NOFOLLOW);
        if (!path.valid())
            return path;
        if (::fstat(path.get(), &seen) != 0)
            return failed(errno);
        if (S_ISLNK(seen.st_mode))
            return failed(ELOOP);
        if (!S_ISREG(seen.st_mode))
            return failed(S_ISDIR(seen.st_mode) ? EISDIR : EINVAL);
    }
    // O_NONBLOCK: should a FIFO take the file's place meanwhile, the open
    // must not wait for a writer; it is refused below.
    const uint64_t readFlags = static_cast<uint64_t>(flags) | O_NOFOLLOW | O_NONBLOCK;
    UniqueFd file = openat2Retrying(base, relative, readFlags);
    // Linux grants O_NOATIME only to the file's owner or a holder of CAP_FOWNER; others get EPERM
    // and read without it.
    if (!file.valid() && errno == EPERM && (flags & O_NOATIME))
        file = openat2Retrying(base, relative, readFlags & ~uint64_t(O_NOATIME));
    if (!file.valid())
        return file;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return failed(errno);
    // The path was walked twice, so inode and device are compared to refuse another file put in
    // its place between the walks.
    if (!S_ISREG(st.st_mode) || st.st_ino != seen.st_ino || st.st_dev != seen.st_dev)
        return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    const int current = ::fcntl(file.get(), F_GETFL);
    if (current >= 0)
        ::fcntl(file.get(), F_SETFL, current & ~O_NONBLOCK);
    if (status)
        *status = st;
    return file;
}

std::optional<struct stat> statBeneath(int base, const std::string& relative)
{
    const auto [parent, name] = splitParent(relative);
    struct stat st {};
    // A plain name in the folder itself needs no walk: the call does not
    // follow it and crosses nothing.
    if (parent.empty() && !name.empty() && name != "." && name != "..") {
        if (::fstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            setLastErrorFromErrno();
            return std::nullopt;
        }
        return st;
    }
    // "a/b" looks up "b" in the opened "a"; "a/" and "" leave an empty name, which stats the
    // folder itself.
    UniqueFd folder = openFolderBeneath(base, parent);
    if (!folder.valid())
        return std::nullopt;
    if (::fstatat(folder.get(), name.empty() ? "." : name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        setLastErrorFromErrno();
        return std::nullopt;
    }
    return st;
}

VolumeRoot VolumeRoot::open(const std::string& mountPoint)
{
    VolumeRoot root;
    if (mountPoint.empty() || mountPoint.front() != '/') {
        failed(EINVAL);
        return root;
    }
    UniqueFd fd(::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        setLastErrorFromErrno();
        return root;
    }
    struct statx st {};
    // Asking through the descriptor examines the very folder just opened, whatever the path names
    // by now.
    if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st) != 0) {
        setLastErrorFromErrno();
        return root;
    }
    // The mask tells whether the attribute is reported at all; where it is not, the folder is
    // refused too.
    if (!(st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || !(st.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
        failed(ENOENT);
        return root;
    }
    root.fd_ = std::move(fd);
    root.mountPoint_ = mountPoint;
    // relativePath compares with this text, so "/mnt/data//" is kept as "/mnt/data"; the size test
    // spares "/".
    while (root.mountPoint_.size() > 1 && root.mountPoint_.back() == '/')
        root.mountPoint_.pop_back();
    return root;
}

std::optional<std::string> VolumeRoot::relativePath(const std::string& absolutePath) const
{
    std::string rest;
    if (mountPoint_ == "/") {
        if (absolutePath.empty() || absolutePath.front() != '/')
            return std::nullopt;
        rest = absolutePath.substr(1);
    } else {
        if (absolutePath.compare(0, mountPoint_.size(), mountPoint_) != 0)
            return std::nullopt;
        rest = absolutePath.substr(mountPoint_.size());
        // The prefix must end at a component: for "/mnt/a", "/mnt/ab/c" leaves "b/c" and is
        // refused, while "/mnt/a/c" leaves "/c" and gives "c".
        if (!rest.empty() && rest.front() != '/')
            return std::nullopt;
        while (!rest.empty() && rest.front() == '/')
            rest.erase(0, 1);
    }
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    // Whole components are compared, so "a/../b" is refused but "a/..b" passes.
    size_t start = 0;
    while (start <= rest.size() && !rest.empty()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        if (rest.compare(start, end - start, "..") == 0 && end - start == 2)
            return std::nullopt;
        start = end + 1;
    }
    return rest;
}

std::string randomName(const std::string& suffix)
{
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {};
    char text[17];
    // The NUL after each pair of digits is overwritten by the next pair; the last pair starts at
    // 14 and puts its NUL at 16, the end of the array.
    for (int i = 0; i < 8; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return std::string(".") + text + suffix;
}

PrivateFile::PrivateFile(int folder, UniqueFd fd, std::string name)
    : folder_(folder), fd_(std::move(fd)), name_(std::move(name))
{
}

PrivateFile PrivateFile::create(int folder, mode_t mode)
{
    // O_EXCL must stay out: with O_TMPFILE it would forbid linking the file to a name later, as
    // publish does.
    int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) {
        PrivateFile file(folder, UniqueFd(fd), std::string());
        if (::fchmod(fd, mode) != 0) {
            failed(errno);
            return PrivateFile();
        }
        return file;
    }
    // These errors can mean that O_TMPFILE is not supported here, so a named file is tried;
    // others, such as EACCES, end the attempt.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        failed(errno);
        return PrivateFile();
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name = randomName(".tarvik-tmp");
        if (name.empty())
            break;
        fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            break;
        PrivateFile file(folder, UniqueFd(fd), name);
        if (::fchmod(fd, mode) != 0) {
            failed(errno);
            return PrivateFile();
        }
        return file;
    }
    failed(errno ? errno : EEXIST);
    return PrivateFile();
}

PrivateFile::~PrivateFile() { discard(); }

PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : folder_(other.folder_), fd_(std::move(other.fd_)), name_(std::move(other.name_))
{
    // A moved-from string may keep its text, and the source's destructor would then unlink the
    // file this object now owns.
    other.name_.clear();
}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept
{
    if (this != &other) {
        // Must run before folder_ changes, since the old name is unlinked in the old folder.
        discard();
        folder_ = other.folder_;
        fd_ = std::move(other.fd_);
        name_ = std::move(other.name_);
        other.name_.clear();
    }
    return *this;
}

void PrivateFile::discard()
{
    // An unnamed file needs no unlinking: the kernel frees it when its last descriptor closes.
    if (!name_.empty())
        ::unlinkat(folder_, name_.c_str(), 0);
    name_.clear();
    fd_.reset();
}

bool PrivateFile::setOwnerAndMode(const FileOwner& owner, mode_t mode)
{
    // fchown leaves an id of -1 alone, so owner or group can change singly; with both at -1 the
    // call is skipped.
    if ((owner.uid != static_cast<uid_t>(-1) || owner.gid != static_cast<gid_t>(-1)) &&
        ::fchown(fd_.get(), owner.uid, owner.gid) != 0)
        return failedBool();
    if (::fchmod(fd_.get(), mode) != 0)
        return failedBool();
    return true;
}

bool setModificationTime(int fd, int64_t seconds, long nanoseconds)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    if (::futimens(fd, times) != 0)
        return failedBool();
    return true;
}

bool PrivateFile::setModificationTime(int64_t seconds, long nanoseconds)
{
    return platform::setModificationTime(fd_.get(), seconds, nanoseconds);
}

int PrivateFile::linkAs(const std::string& name) const
{
    // The empty path needs a capability and otherwise fails with ENOENT; the /proc link reaches
    // the same file without it. AT_SYMLINK_FOLLOW makes linkat link the file, not the /proc entry.
    // errno is left for publish to tell EEXIST from other failures.
    int linked = ::linkat(fd_.get(), "", folder_, name.c_str(), AT_EMPTY_PATH);
    if (linked != 0 && (errno == ENOENT || errno == EPERM)) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        linked = ::linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    return linked;
}

bool PrivateFile::publish(const std::string& name, bool sync)
{
    if (!fd_.valid() || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        failed(EINVAL);
        return false;
    }
    // The data goes to disk before the name exists, so a crash cannot leave the name on contents
    // not yet written.
    if (sync && ::fsync(fd_.get()) != 0)
        return failedBool();
    bool named = false;
    if (name_.empty()) {
        // A free name is taken in one step. linkat never replaces: a name in
        // use is replaced through a random name and a rename.
        if (linkAs(name) == 0)
            named = true;
        else if (errno != EEXIST)
            return failedBool();
        // Storing the link's name in name_ hands it to discard, which removes it should the rename
        // fail. Eight random names in use end in EEXIST.
        for (int attempt = 0; attempt < 8 && !named && name_.empty(); ++attempt) {
            const std::string linkName = randomName(".tarvik-tmp");
            if (linkName.empty())
                break;
            if (linkAs(linkName) == 0)
                name_ = linkName;
            else if (errno != EEXIST)
                return failedBool();
        }
        if (!named && name_.empty()) {
            failed(EEXIST);
            return false;
        }
    }
    if (!named && ::renameat(folder_, name_.c_str(), folder_, name.c_str()) != 0)
        return failedBool();
    name_.clear();
    // Syncing the folder makes the new name itself durable; EINVAL and ENOTSUP, from filesystems
    // that cannot sync a folder, are accepted. Another failure returns false although the file
    // already has its name.
    if (sync && ::fsync(folder_) != 0 && errno != EINVAL && errno != ENOTSUP)
        return failedBool();
    setLastError(ErrorSuccess);
    return true;
}

}  // namespace platform
