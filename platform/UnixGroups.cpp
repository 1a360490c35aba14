/*
 * Looks up a group's id and a user's groups in the system databases, growing each buffer until the
 * answer fits.
 */
#include "platform/UnixGroups.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace platform {

namespace {

// Room for one group or user entry of the reentrant lookups; they ask for more
// with ERANGE.
std::vector<char> entryBuffer(int sizeLimit)
{
    // sysconf gives -1 when the system names no limit; 16384 bytes are the start then.
    const long size = ::sysconf(sizeLimit);
    return std::vector<char>(size > 0 ? static_cast<size_t>(size) : 16384);
}

}  // namespace

std::optional<gid_t> groupIdOf(const std::string& groupName)
{
    std::vector<char> buffer = entryBuffer(_SC_GETGR_R_SIZE_MAX);
    group entry {};
    group* result = nullptr;
    while (::getgrnam_r(groupName.c_str(), &entry, buffer.data(), buffer.size(), &result) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // A null result stands for an unknown name and for a failed lookup alike.
    if (!result)
        return std::nullopt;
    return result->gr_gid;
}

std::vector<gid_t> groupsOfUser(uid_t user)
{
    std::vector<char> buffer = entryBuffer(_SC_GETPW_R_SIZE_MAX);
    passwd entry {};
    passwd* result = nullptr;
    while (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &result) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!result)
        return {};
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    while (::getgrouplist(result->pw_name, result->pw_gid, groups.data(), &count) < 0) {
        // On a short array getgrouplist puts the needed number in count: 100 groups give room for
        // 164, in case some are added between the calls. The last resize cuts the list back to the
        // real number.
        groups.resize(static_cast<size_t>(count) + 64);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<size_t>(count));
    return groups;
}

}  // namespace platform
