/*
 * Decides administrator rights from numeric ids. Root passes before the group is looked up, so it
 * qualifies even when the configured group does not exist.
 */
#include "foundation/Administrators.h"

#include "foundation/Settings.h"
#include "platform/UnixGroups.h"

#include <algorithm>
#include <unistd.h>

bool isAdministrator(uid_t user, gid_t primaryGroup, const std::vector<gid_t>& groups)
{
    if (user == 0)
        return true;
    const auto admins = platform::groupIdOf(readAdministratorsGroup().toStdString());
    if (!admins)
        return false;
    return primaryGroup == *admins || std::find(groups.begin(), groups.end(), *admins) != groups.end();
}

bool isUserAdmin()
{
    std::vector<gid_t> groups(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))));
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    // If the second getgroups fails with -1, the list becomes empty and only the effective ids
    // count.
    groups.resize(static_cast<size_t>(std::max(0, count)));
    return isAdministrator(::geteuid(), ::getegid(), groups);
}
