#pragma once

#include "platform/UniqueFd.h"

#include <string>

// The folders a program takes from its environment (XDG_RUNTIME_DIR,
// XDG_CACHE_HOME, XDG_CONFIG_HOME, HOME, TMPDIR). A root program may have inherited a user's
// environment (su without "-", sudo -E), so as root such a folder is taken
// only when it is root's own: every folder from "/" down to it is root's and
// writable by nobody else, and no name on the way is a link. A sticky folder
// on the way (as /tmp) is passed, as it keeps each name to its owner. Nobody
// but root can then change what the path names.
namespace platform {

// The folder of an absolute path, opened (O_PATH) one name at a time without
// following a link, when it is root's own; invalid otherwise.
UniqueFd openRootsOwnFolder(const std::string& path);

// The variable's value when it names a folder this process may take: any
// value for a user; for root a folder of root's own, or a missing one that
// only root could make (its nearest folder is root's own, writable by root
// alone). Empty otherwise.
std::string environmentFolder(const char* variable);

// This process's home: HOME when absolute, else the account's home; for root only a
// folder of root's own. Empty when there is none.
std::string homeFolder();

// Where temporary folders are made: TMPDIR when it may be taken, else /tmp.
std::string temporaryFolder();

}  // namespace platform
