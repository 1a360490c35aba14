#include "platform/MachineRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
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

// The folders from "/" down to path, each as a full path; empty when a part
// is "." or "..", which would let a name above seem checked when it is not.
std::vector<std::string> foldersDownTo(const std::string& path)
{
    std::vector<std::string> folders{"/"};
    std::string current;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "." || part == "..")
            return {};
        if (!part.empty()) {
            current += '/' + part;
            folders.push_back(current);
        }
        start = end + 1;
    }
    return folders;
}

// Why root must not trust this one folder on the way; empty when it may.
// linksAllowed: a link owned by root stands where a folder could (its target
// is checked on the resolved way).
std::string folderProblem(const std::string& folder, bool last, bool linksAllowed)
{
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return inQuotes(folder) + " cannot be read: " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) {
        if (!linksAllowed || st.st_uid != 0)
            return inQuotes(folder) + " is a link that a user other than root owns";
        return {};
    }
    if (!S_ISDIR(st.st_mode))
        return inQuotes(folder) + " is not a folder";
    if (st.st_uid != 0)
        return inQuotes(folder) + " is owned by user " + std::to_string(st.st_uid) + ", not by root";
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && (last || !(st.st_mode & S_ISVTX)))
        return inQuotes(folder) + " can be written by users other than root";
    return {};
}

std::string wayProblem(const std::string& path, bool linksAllowed)
{
    const std::vector<std::string> folders = foldersDownTo(path);
    if (folders.empty())
        return inQuotes(path) + " holds \".\" or \"..\"";
    for (size_t i = 0; i < folders.size(); ++i) {
        std::string problem = folderProblem(folders[i], i + 1 == folders.size(), linksAllowed);
        if (!problem.empty())
            return problem;
    }
    return {};
}

}  // namespace

std::string untrustedMachineRootReason(const std::string& root)
{
    std::string path = root;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (path.empty())
        return {};
    if (path.front() != '/')
        return inQuotes(path) + " is not an absolute path";
    std::string problem = wayProblem(path, true);
    if (!problem.empty())
        return problem;
    // Links owned by root were let through above: the folders they lead to
    // must pass as well.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return inQuotes(path) + " cannot be resolved: " + std::strerror(errno);
    return wayProblem(resolved.get(), false);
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
