#pragma once

#include <QString>

#include <sys/types.h>

// Lets the administrators group (the ADMIN_GROUP setting) read and write a
// file the service made: a POSIX ACL entry, or the file's group where the
// filesystem keeps no ACLs. Returns 0 or the system's error number; a failure
// is also written to the standard output.
//
// No function here changes the rights of a file with a second name (a hard
// link) or of a file or folder another user owns: each leaves it as it is,
// logs why (rightsChangeRefusal in platform/PrivateFiles.h) and returns 5;
// makeAdministratorsFolder leaves the logging to its caller.
int grantAccess(const QString& path, const QString& groupName);

// The options database's grant: the file and its folder (group-writable with
// the sticky bit, so SQLite can make its journal there but nobody can remove
// root's files) are opened to the administrators group, not to every user.
int grantUsersModify(const QString& path);

// For the catalog and pending databases: readable and writable by the owner,
// readable by the administrators group, closed to everyone else (0640 and
// the group set when the caller may set it). Returns 0 or the error number.
int restrictToAdministrators(const QString& path);

// The data folder's private folders (dbs/, logs/): made 0750 with the
// administrators group when missing; an existing one loses the rights of
// others. Returns 0 or the error number. It logs nothing, since the log's own
// folder is made with it: a caller logs a refusal with logRightsRefusal.
int makeAdministratorsFolder(const QString& path);

// Creates a database or state file, when missing, readable by the owner and
// the administrators group only (mode, group) before any other code opens it,
// so no other user can open it while it is being filled. An existing file is
// left alone. Returns 0 or the error number.
int createAdministratorsFile(const QString& path, mode_t mode = 0640);

// An open file of the service's own (a state file being written): 0640 with
// the administrators group. Returns 0 or the error number.
int restrictHandleToAdministrators(int fd);

// The line that tells why the last change of rights this thread tried (on
// path) was refused; empty when it was not. Taking it clears it.
QString rightsRefusalText(const QString& path);
// Writes that line to the log, when there is one.
void logRightsRefusal(const QString& path);
