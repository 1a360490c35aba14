#pragma once

#include <QString>

// Lets the administrators group (the ADMIN_GROUP setting) read and write a
// file the service made: a POSIX ACL entry, or the file's group where the
// filesystem keeps no ACLs. Returns 0 or the system's error number; a failure
// is also written to the standard output.
int grantAccess(const QString& path, const QString& groupName);

// The options database's grant: the file and its folder (group-writable with
// the sticky bit, so SQLite can make its journal there but nobody can remove
// root's files) are opened to the administrators group, not to every user.
int grantUsersModify(const QString& path);

// For the catalog and pending databases: readable and writable by the owner,
// readable by the administrators group, closed to everyone else (0640 and
// the group set when the caller may set it). Returns 0 or the error number.
int restrictToAdministrators(const QString& path);
