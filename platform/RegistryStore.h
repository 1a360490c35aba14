#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <sys/types.h>

// A file-backed registry: a folder per key, one file per value holding the
// value's type, its name and its bytes. Key and value names match without
// regard to case; every value write goes to a temporary file that is renamed
// into place, so a reader sees the old or the new value, never half of one.
// All functions return the system's error numbers (platform/SystemError.h).
namespace platform {

enum class RegistryHive {
    LocalMachine,  // <root>/var/lib/morlux/registry/HKLM, written by root only
    CurrentUser,   // $XDG_CONFIG_HOME (or ~/.config)/morlux/registry/HKCU; as root, root's own only
};

// Who may read a value file: everyone (0644; 0600 in the user's hive), the
// owner alone (0600), or the owner and one group (0640, for secrets that
// administrators need; 0600 when no group is given).
enum class RegistryValueAccess { Shared, OwnerOnly, OwnerAndGroup };

QString registryHivePath(RegistryHive hive);

// Finds the folder of a key ("SOFTWARE\\MorluxTarvik"; '\\' separates the
// parts). forWriting also asks for the right to change it: error 5 when the
// caller may not. Error 2 when the key does not exist.
int openRegistryKey(RegistryHive hive, const QString& path, bool forWriting, QString& folder);

// Opens the key for writing, making it and any missing parents first.
int createRegistryKey(RegistryHive hive, const QString& path, QString& folder);

// Error 2 when the value is missing; a file that is not a value reads as error 13.
int readRegistryValue(const QString& folder, const QString& name, uint32_t& type, QByteArray& data);
// The value file has its final mode and group before it takes the value's name.
int writeRegistryValue(const QString& folder, const QString& name, uint32_t type, const QByteArray& data,
                       RegistryValueAccess access = RegistryValueAccess::Shared,
                       std::optional<gid_t> group = std::nullopt);
// Narrows a key's folder to the mode and, when given, the group (for a key of
// secrets: 0750). Only the folder's owner may (error 5 otherwise, see
// rightsChangeRefusal in platform/PrivateFiles.h).
int restrictRegistryKey(const QString& folder, mode_t mode, std::optional<gid_t> group);
// Gives the values already in a key the mode and group a value written now
// with `access` would get (for secrets kept from before a group change).
// Links and anything but files are left alone; a value file with a second
// name or of another owner is left as it is and makes the call fail (error 5)
// after the others are done.
int restrictRegistryValues(const QString& folder, RegistryValueAccess access, std::optional<gid_t> group);
int deleteRegistryValue(const QString& folder, const QString& name);

// The names of the direct subkeys, as they were created.
QStringList registrySubkeys(const QString& folder);

// Deletes a key with its values; fails (error 5) while it has subkeys.
int deleteRegistryKey(RegistryHive hive, const QString& path);

}  // namespace platform
