#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

std::optional<gid_t> groupIdOf(const std::string& groupName);

// The groups of a user as the group database lists them (primary group first).
std::vector<gid_t> groupsOfUser(uid_t user);

}  // namespace platform
