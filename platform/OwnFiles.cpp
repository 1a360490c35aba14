#include "platform/OwnFiles.h"

#include "platform/UniqueFd.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string reasonFor(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return "a link";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != ::geteuid())
        return "made by user " + std::to_string(st.st_uid);
    if (st.st_nlink != 1)
        return std::to_string(st.st_nlink) + " links";
    return {};
}

// 0: made; EEXIST: the name is taken; another error number otherwise.
int makeAt(int folder, const std::string& name, mode_t mode, std::optional<gid_t> group)
{
    // Mode 0 until the group and mode are set: nobody can open it meanwhile.
    const UniqueFd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!file.valid())
        return errno;
    if (group && ::geteuid() == 0 && ::fchown(file.get(), uid_t(-1), *group) != 0)
        return errno;
    return ::fchmod(file.get(), mode) == 0 ? 0 : errno;
}

std::string asideName(const std::string& name)
{
    char stamp[32] = {};
    const time_t now = ::time(nullptr);
    struct tm parts {};
    ::gmtime_r(&now, &parts);
    ::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &parts);
    return name + ".foreign-" + stamp;
}

// Moves the foreign entry to a free name beside it; the name moved to, or
// empty with errno set.
std::string moveAside(int folder, const std::string& name)
{
    const std::string base = asideName(name);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string target = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        if (::renameat2(folder, name.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno != EEXIST)
            return {};
    }
    errno = EEXIST;
    return {};
}

OwnFileClaim failed(OwnFileClaim claim, int error)
{
    claim.outcome = OwnFileClaim::Outcome::Failed;
    claim.error = error;
    return claim;
}

}  // namespace

std::string notOwnReason(const std::string& path, bool* exists)
{
    struct stat st {};
    const bool found = ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists)
        *exists = found;
    return found ? reasonFor(st) : std::string();
}

OwnFileClaim claimOwnFile(const std::string& path, mode_t mode, std::optional<gid_t> group)
{
    OwnFileClaim claim;
    const UniqueFd folder(::open(folderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid())
        return failed(claim, errno);
    const std::string name = nameOf(path);
    // A few rounds: another user may put something at the free name before
    // ours is made.
    for (int round = 0; round < 3; ++round) {
        struct stat st {};
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            const std::string why = reasonFor(st);
            if (why.empty()) {
                claim.outcome = claim.movedTo.empty() ? OwnFileClaim::Outcome::Kept : OwnFileClaim::Outcome::MovedAside;
                return claim;
            }
            claim.why = why;
            // Root's own folder or socket at the name is not another user's
            // doing: it stays, and the name is not used.
            if (st.st_uid == ::geteuid() && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode))
                return failed(claim, EISDIR);
            claim.movedTo = moveAside(folder.get(), name);
            if (claim.movedTo.empty())
                return failed(claim, errno);
        } else if (errno != ENOENT) {
            return failed(claim, errno);
        }
        // Once ours, the name stays ours: the folders others may write are sticky.
        const int error = makeAt(folder.get(), name, mode, group);
        if (error == 0) {
            claim.outcome = claim.movedTo.empty() ? OwnFileClaim::Outcome::Made : OwnFileClaim::Outcome::MovedAside;
            return claim;
        }
        if (error != EEXIST)
            return failed(claim, error);
    }
    return failed(claim, EEXIST);
}

}  // namespace platform
