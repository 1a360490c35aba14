#include "platform/MachineRoot.h"

#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace platform {

std::string machineRootPrefix()
{
    const char* value = std::getenv(kMachineRootVariable);
    std::string root = value ? value : "";
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

std::string systemPath(std::string_view absolutePath)
{
    std::string path = machineRootPrefix();
    if (absolutePath.empty() || absolutePath.front() != '/')
        path += '/';
    path += absolutePath;
    return path;
}

namespace {

std::string inQuotes(const std::string& path) { return '"' + path + '"'; }

// The parts of an absolute path, without empty ones; false when a part is
// "." or "..", which would let a name above seem checked when it is not.
bool partsOf(const std::string& path, std::vector<std::string>& parts)
{
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "." || part == "..")
            return false;
        if (!part.empty())
            parts.push_back(std::move(part));
        start = end + 1;
    }
    return true;
}

// Why the folder reached as `folder` through fd may not stand on the way to
// a machine root; empty when it may.
std::string reachedFolderProblem(int fd, const std::string& folder, bool last)
{
    struct stat st {};
    struct statfs fs {};
    if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0)
        return inQuotes(folder) + " cannot be read: " + std::strerror(errno);
    // A process's folders there (/proc/self/fd/N, /proc/<pid>/root) lead into
    // what another process sees, which this one never checked.
    if (fs.f_type == PROC_SUPER_MAGIC)
        return inQuotes(folder) + " lies in /proc, which leads to other processes' files";
    if (st.st_uid != 0)
        return inQuotes(folder) + " is owned by user " + std::to_string(st.st_uid) + ", not by root";
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && (last || !(st.st_mode & S_ISVTX)))
        return inQuotes(folder) + " can be written by users other than root";
    return {};
}

// Why the name could not be opened as a folder in the folder fd.
std::string unreachedProblem(int fd, const std::string& name, const std::string& folder, int openError)
{
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return inQuotes(folder) + " cannot be read: " + std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return inQuotes(folder) + " is a link, and a machine root is reached through folders only";
    if (!S_ISDIR(st.st_mode))
        return inQuotes(folder) + " is not a folder";
    return inQuotes(folder) + " cannot be read: " + std::strerror(openError);
}

}  // namespace

// Each folder is opened below the one before without following a link and
// checked on that descriptor, so what is checked is the folder the path names;
// since no part is a link and only root can change any of them, the path
// keeps naming these folders when the program opens files below it later.
std::string untrustedMachineRootReason(const std::string& root)
{
    std::string path = root;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (path.empty())
        return {};
    if (path.front() != '/')
        return inQuotes(path) + " is not an absolute path";
    std::vector<std::string> parts;
    if (!partsOf(path, parts))
        return inQuotes(path) + " holds \".\" or \"..\"";
    constexpr int kFlags = O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
    UniqueFd current(::open("/", kFlags));
    if (!current.valid())
        return "\"/\" cannot be read: " + std::string(std::strerror(errno));
    std::string reached = "/";
    std::string problem = reachedFolderProblem(current.get(), reached, false);
    for (size_t i = 0; problem.empty() && i < parts.size(); ++i) {
        const std::string folder = (i == 0 ? "" : reached) + '/' + parts[i];
        UniqueFd next(::openat(current.get(), parts[i].c_str(), kFlags));
        if (!next.valid()) {
            const int openError = errno;
            return unreachedProblem(current.get(), parts[i], folder, openError);
        }
        problem = reachedFolderProblem(next.get(), folder, i + 1 == parts.size());
        current = std::move(next);
        reached = folder;
    }
    return problem;
}

std::string machineRootRefusal(std::string_view program)
{
    if (::geteuid() != 0)
        return {};
    const std::string root = machineRootPrefix();
    const std::string reason = untrustedMachineRootReason(root);
    if (reason.empty())
        return {};
    return std::string(program) + " runs as root and does not use the machine root " + inQuotes(root) + ": " + reason +
           ". A program running as root uses only a machine root that root alone can change.";
}

bool acceptMachineRoot(std::string_view program)
{
    const std::string refusal = machineRootRefusal(program);
    if (refusal.empty())
        return true;
    // The program's own log lies below the refused root, so the system log
    // keeps the refusal.
    std::fprintf(stderr, "%s\n", refusal.c_str());
    std::fflush(stderr);
    ::syslog(LOG_AUTHPRIV | LOG_ERR, "%s", refusal.c_str());
    return false;
}

}  // namespace platform
