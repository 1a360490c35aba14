#pragma once

#include <sys/types.h>

#include <vector>

// Who counts as an administrator: root, or a member of the group named by the
// ADMIN_GROUP setting ("sudo" by default). Every administrator check of the
// system asks here, so the setting is read afresh each time.

// A user with a primary group and supplementary groups (e.g. a socket peer).
bool isAdministrator(uid_t user, gid_t primaryGroup, const std::vector<gid_t>& groups);
// The calling process, by its effective user and its groups.
bool isUserAdmin();
