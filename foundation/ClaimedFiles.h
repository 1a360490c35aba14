#pragma once

#include <QString>

#include <sys/types.h>

// The databases root opens in the data folder's dbs/, which the
// administrators group may write into: root takes a file there only when
// root made it. Anything else found at the name (another user's file, a
// link, a file with more than one link) is moved aside with a log line and a
// new empty file takes the name, 0640 with the administrators group from the
// start. Another user than root only makes a missing file, as before.
// False, logged, when no file of our own could be put at the name: the
// caller must not open it then.
bool claimAdministratorsFile(const QString& path, mode_t mode = 0640);

// Why the file at path is not a regular file of this process's user with
// one link, for a log line; empty when it is, "missing" when nothing is there.
QString notOwnFileReason(const QString& path);
