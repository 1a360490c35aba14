/*
 * Makes files and folders with their final rights and narrows the rights of existing ones, working
 * on open descriptors instead of names. The functions that change rights through a path open it
 * without following a link in its last part and, apart from createUnnamedFile, check the
 * descriptor with rightsChangeRefusal before fchown or fchmod. Each check overwrites one text per
 * thread, so a caller that wants to log the reason has to call takeRightsRefusal before the next
 * check on that thread.
 */
#include "platform/PrivateFiles.h"

#include "platform/BeneathFiles.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace platform {

namespace {

bool maySetGroup() { return ::geteuid() == 0; }

thread_local std::string lastRefusal;

// What keeps the file's rights from being changed, said of it; empty when
// nothing does.
std::string refusalOf(const struct stat& st)
{
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return "is neither a regular file nor a folder";
    // Folders are exempt from the link count, since on many filesystems each subfolder's ".."
    // entry adds one to it.
    if (S_ISREG(st.st_mode) && st.st_nlink != 1)
        return "has " + std::to_string(st.st_nlink) + " names (hard links), and another may be a file elsewhere";
    if (st.st_uid != ::geteuid())
        return "is owned by user " + std::to_string(st.st_uid) + ", not by user " + std::to_string(::geteuid());
    return {};
}

}  // namespace

std::string rightsChangeRefusal(int fd, const std::string& name)
{
    struct stat st {};
    // A failed fstat counts as a refusal too, so a descriptor that cannot be examined is not
    // changed.
    const std::string refusal = ::fstat(fd, &st) == 0 ? refusalOf(st) : std::string("cannot be read: ") + std::strerror(errno);
    lastRefusal = refusal.empty() ? refusal : (name.empty() ? "it" : name) + ' ' + refusal;
    return lastRefusal;
}

std::string takeRightsRefusal() { return std::exchange(lastRefusal, std::string()); }

int restrictDescriptor(int fd, mode_t mode, std::optional<gid_t> group)
{
    if (!rightsChangeRefusal(fd).empty())
        return ErrorAccessDenied;
    // The group goes first: fchown can clear the set-user and set-group bits, and with the mode
    // set first its group rights would briefly belong to the old group. An owner of -1 leaves the
    // owner alone.
    if (group && maySetGroup() && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0)
        return errorFromErrno(errno);
    return ::fchmod(fd, mode) == 0 ? ErrorSuccess : errorFromErrno(errno);
}

UniqueFd openForRightsAt(int folder, const std::string& name)
{
    // The type is known only after the open, so O_NONBLOCK keeps a FIFO from blocking here and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0)
        return UniqueFd();
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    if (!rightsChangeRefusal(file.get()).empty()) {
        errno = EPERM;
        return UniqueFd();
    }
    return file;
}

UniqueFd openForRights(const std::string& path) { return openForRightsAt(AT_FDCWD, path); }

int restrictExisting(const std::string& path, mode_t mode, std::optional<gid_t> group)
{
    const UniqueFd file = openForRights(path);
    return file.valid() ? restrictDescriptor(file.get(), mode, group) : errorFromErrno(errno);
}

int makeFolderWithMode(const std::string& path, mode_t mode)
{
    // EEXIST says just that the name is taken, perhaps by a file, so a caller that needs a folder
    // has to check for one, as makeFolder in RegistryStore.cpp does.
    if (::mkdir(path.c_str(), 0700) != 0)
        return errno == EEXIST ? ErrorSuccess : errorFromErrno(errno);
    const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return folder.valid() ? restrictDescriptor(folder.get(), mode, std::nullopt) : errorFromErrno(errno);
}

int makePrivateFolder(const std::string& path, mode_t mode, std::optional<gid_t> group)
{
    if (::mkdir(path.c_str(), 0700) == 0) {
        const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return folder.valid() ? restrictDescriptor(folder.get(), mode, group) : errorFromErrno(errno);
    }
    if (errno != EEXIST)
        return errorFromErrno(errno);
    const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0)
        return errorFromErrno(errno);
    if (!rightsChangeRefusal(folder.get()).empty())
        return ErrorAccessDenied;
    // The mask drops the file type and the bits of others and keeps the rest: 0755 becomes 0750
    // and 02775 becomes 02770, while 0750 needs no call.
    if ((st.st_mode & 0007) != 0 && ::fchmod(folder.get(), st.st_mode & 07770) != 0)
        return errorFromErrno(errno);
    if (group && maySetGroup() && st.st_gid != *group)
        (void)::fchown(folder.get(), static_cast<uid_t>(-1), *group);
    return ErrorSuccess;
}

int createPrivateFile(const std::string& path, mode_t mode, std::optional<gid_t> group)
{
    // Mode 0 at creation: until fchmod nobody, not even a reader of the
    // group, can open it.
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!file.valid())
        return errno == EEXIST ? ErrorSuccess : errorFromErrno(errno);
    return restrictDescriptor(file.get(), mode, group);
}

UniqueFd createUnnamedFile(const std::string& folder, mode_t mode)
{
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        setLastErrorFromErrno();
        return UniqueFd();
    }
    UniqueFd file(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    // These errors mean that the kernel or filesystem lacks O_TMPFILE; others, such as a full
    // disk, would hit a named file as well and end the attempt.
    if (!file.valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            const std::string name = randomName(".tarvik-tmp");
            if (name.empty())
                break;
            file.reset(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (file.valid()) {
                ::unlinkat(dir.get(), name.c_str(), 0);
                break;
            }
            if (errno != EEXIST)
                break;
        }
    }
    // The mode given to openat was cut by the umask (0660 under 022 gives 0640), so it is set
    // again here for either way of making the file.
    if (!file.valid() || ::fchmod(file.get(), mode) != 0) {
        setLastErrorFromErrno();
        return UniqueFd();
    }
    return file;
}

}  // namespace platform
