/*
 * Asks the group database about the effective user only when isUserAdmin says no.
 */
#include "restore_browser/NseAdmin.h"

#include "foundation/Administrators.h"
#include "platform/UnixGroups.h"

#include <unistd.h>

bool browserUserIsAdmin()
{
    if (isUserAdmin())
        return true;
    const uid_t user = ::geteuid();
    return isAdministrator(user, ::getegid(), platform::groupsOfUser(user));
}
