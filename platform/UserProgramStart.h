#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Starts a program detached from this process (it is not waited for and
// outlives it) as another user: a root program starting a desktop program
// for the person whose desktop it is. The child gets that user's groups,
// home, name and, where they exist, the runtime folder and session bus of
// /run/user/<uid>; the display variables of this process are kept.
namespace platform {

// True when the program was started (not that it ran well). As the same
// user no identity is changed.
bool startDetachedAsUser(uid_t user, const std::string& program, const std::vector<std::string>& arguments);

// The user whose desktop a program serves: the user pkexec was asked by
// (PKEXEC_UID), else the one sudo was (SUDO_UID), else ownUser. A value that
// is not a user id is passed over.
uid_t desktopUser(const std::string& pkexecUid, const std::string& sudoUid, uid_t ownUser);
// The same from this process's environment and effective user.
uid_t desktopUser();

}  // namespace platform
