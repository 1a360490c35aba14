/*
 * Picks home, temporary and other folders from the environment, with stricter rules when the
 * process runs as root. An ordinary user gets the value as it stands. For root a path passes only
 * if a walk from "/" finds every existing folder owned by root and not open to changes by others.
 * One entry point returns the folder reached by that walk as an open descriptor, the rest return
 * paths.
 */
#include "platform/EnvironmentFolders.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

namespace {

bool isRootsOwn(int folder, bool passingThrough)
{
    struct stat status {};
    if (::fstat(folder, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0)
        return false;
    // A folder such as /tmp with mode 1777 may be passed through, because its sticky bit stops
    // others from renaming or removing root's entries, but it is not accepted as the end of a
    // path.
    return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (passingThrough && (status.st_mode & S_ISVTX));
}

std::vector<std::string> namesOf(const std::string& path)
{
    std::vector<std::string> names;
    std::string::size_type start = 1;
    while (start < path.size()) {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        // Empty names and "." are dropped: "/var//lib/./x" gives "var", "lib" and "x". A ".." is
        // kept for the walk to refuse.
        if (end > start && path.compare(start, end - start, ".") != 0)
            names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

enum class Walk { Own, Missing, Refused };

// From "/" one name at a time without following a link. Missing: the folders
// that exist are root's own and the first missing name's parent is writable
// by root alone, so nobody else can make what is missing.
Walk walkRootsOwn(const std::string& path, UniqueFd& reached)
{
    if (path.empty() || path.front() != '/')
        return Walk::Refused;
    const std::vector<std::string> names = namesOf(path);
    for (const std::string& name : names) {
        if (name == "..")
            return Walk::Refused;
    }
    reached.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& name : names) {
        if (!reached.valid() || !isRootsOwn(reached.get(), true))
            return Walk::Refused;
        UniqueFd next(::openat(reached.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Passing through is not enough here: in a sticky folder anyone could create the missing
        // name, so that case is refused.
        if (!next.valid() && errno == ENOENT)
            return isRootsOwn(reached.get(), false) ? Walk::Missing : Walk::Refused;
        // After any other failure, such as a link or a plain file in the way, this stores an
        // invalid descriptor, and the next check refuses the path.
        reached = std::move(next);
    }
    return reached.valid() && isRootsOwn(reached.get(), false) ? Walk::Own : Walk::Refused;
}

std::string accountHome()
{
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !entry.pw_dir)
        return {};
    // Copied into a string here, since pw_dir points into the local buffer.
    return entry.pw_dir;
}

// A folder this process may take: any for a user, root's own for root.
std::string takenFolder(const std::string& path)
{
    if (path.empty() || ::geteuid() != 0)
        return path;
    UniqueFd reached;
    // A missing folder is accepted too, as only root could create it.
    return walkRootsOwn(path, reached) != Walk::Refused ? path : std::string();
}

}  // namespace

UniqueFd openRootsOwnFolder(const std::string& path)
{
    UniqueFd reached;
    // Unlike takenFolder, a missing folder yields an invalid descriptor. A valid one is O_PATH:
    // good as a base for openat, not for listing entries.
    return walkRootsOwn(path, reached) == Walk::Own ? std::move(reached) : UniqueFd();
}

std::string environmentFolder(const char* variable)
{
    const char* value = std::getenv(variable);
    return takenFolder(value ? value : "");
}

std::string homeFolder()
{
    const std::string home = environmentFolder("HOME");
    // An unset, refused or relative HOME falls back to the account's home, which for root has to
    // pass the same walk.
    return home.empty() || home.front() != '/' ? takenFolder(accountHome()) : home;
}

std::string temporaryFolder()
{
    const std::string temporary = environmentFolder("TMPDIR");
    return temporary.empty() ? std::string("/tmp") : temporary;
}

}  // namespace platform
