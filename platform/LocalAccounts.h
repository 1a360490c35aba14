#pragma once

#include "platform/FsIdentity.h"

#include <optional>
#include <string>

// Local user accounts: looking them up, making the locked system account a
// service works under, and finding who is signed in.
namespace platform {

// The account's user and primary group; nothing when there is no such user
// (or the name is not a valid account name).
std::optional<UnixIdentity> lookupUser(const std::string& name);
std::optional<std::string> userNameOf(uid_t uid);

// Makes a locked system account (no password, no login shell, no home
// folder) with a group of its own. False with *error (the tool's own words)
// when the tool fails. The caller checks first whether the account exists.
bool createSystemUser(const std::string& name, std::string* error);

// Whether the process may take on another user's identity (it runs as root).
bool processIsRoot();

// The owner of the active graphical session: the session logind reports as
// active on the first seat, else the first graphical login utmp records,
// else the first login of any kind. Nothing when nobody is signed in.
std::optional<uid_t> activeSessionUser();

}  // namespace platform
