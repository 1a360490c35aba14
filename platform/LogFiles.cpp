#include "platform/LogFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

bool giveRights(int fd, const struct stat& status, mode_t mode, std::optional<gid_t> group)
{
    if (group && status.st_gid != *group && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0)
        mode &= ~mode_t(0070);
    return ::fchmod(fd, mode) == 0;
}

// The open file when it is a regular file; a FIFO or device was opened
// without blocking and is never written.
UniqueFd checkedFile(UniqueFd file, struct stat& status)
{
    if (!file.valid())
        return file;
    if (::fstat(file.get(), &status) != 0)
        return UniqueFd();
    if (!S_ISREG(status.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return UniqueFd();
    return file;
}

}  // namespace

UniqueFd openLogFile(const std::string& path, int extraFlags, mode_t mode, std::optional<gid_t> group)
{
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags;
    // Made and removed again by someone else in between: a few tries.
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat status {};
        UniqueFd made = checkedFile(UniqueFd(::open(path.c_str(), flags | O_CREAT | O_EXCL, 0)), status);
        if (made.valid())
            return giveRights(made.get(), status, mode, group) ? std::move(made) : UniqueFd();
        if (errno != EEXIST)
            return UniqueFd();
        UniqueFd existing = checkedFile(UniqueFd(::open(path.c_str(), flags)), status);
        if (existing.valid()) {
            if (status.st_uid == ::geteuid() && !giveRights(existing.get(), status, mode, group))
                return UniqueFd();
            return existing;
        }
        if (errno != ENOENT)
            return UniqueFd();
    }
    return UniqueFd();
}

}  // namespace platform
