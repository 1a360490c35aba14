#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

// The settings the programs share through the registry (HKLM unless noted).
// Every reader opens its key, reads one value and closes it again: nothing is
// cached, so a value written by another program counts at the next read.
// Limits and flags fall back to their defaults; the store settings, the store
// id and the database names throw MorluxException.

namespace settings {
inline constexpr const char* kSettingsKey = "SOFTWARE\\MorluxTarvik";
inline constexpr const char* kStoreIdKey = "SOFTWARE\\TarvikStoreId";
inline constexpr const char* kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// Root-only values (files readable by root alone) for the built-in secrets.
inline constexpr const char* kSecretsKey = "SOFTWARE\\TarvikSecrets";
inline constexpr const char* kTrayRunValue = "TarvikTray";
inline constexpr const char* kDefaultS3Host = "s3.amazonaws.com";
inline constexpr const char* kDefaultAdministratorsGroup = "sudo";
}  // namespace settings

// Store settings ---------------------------------------------------------------

struct StoreSettings {
    QString s3User;
    QString s3Secret;
    QString s3Host = QString::fromLatin1(settings::kDefaultS3Host);
    QString nasUser;
    QString nasPassword;
    QString nasHost;
    QString storeType = QStringLiteral("S3");
    // Why a stored password could not be read (it is then empty); empty when
    // it was read.
    QString nasPasswordProblem;
    QString s3SecretProblem;

    // Throws "Cannot open Morlux Key!" (registry error) or "Invalid Store Type!".
    // A password that cannot be read leaves its problem text instead.
    void readStoreSettings();
};

// StoreType as stored; empty when it is missing or not text.
QString readStoreType();

// NAS_LOCAL_FOLDER: a DWORD 1 says that NAS_HOST is a folder on a local disk
// on purpose (no share, no account). Otherwise a local NAS_HOST is where an
// administrator mounted a share, and it must be a mount point. A share
// location (smb://, \\) or a relative path is never a local folder.
bool readNasLocalFolder();
// False when it could not be written.
bool writeNasLocalFolder(bool local);

// S3_CA_FILE: the certificates an S3 store verifies its endpoint with;
// empty (missing) for the system's own.
QString readS3CaFile();

// Four log entries: a heading, the type and both hosts; never a secret.
void logStoreSettings(const StoreSettings& settings);

// A stored S3_PASS / NAS_PASS text back to the password: Base64, then the
// machine's data protection; a value that is no protected blob is taken as
// Base64 of the plain password. A protected one that does not unprotect
// throws MorluxException with the reason ("cannot read the machine key: run
// as root or as a member of <group>" when this user may not read the key),
// never a wrong password.
QString decodePassword(const QString& stored);
// The text to store for a password: Base64 of the protected bytes. Empty when
// the machine key is not available (nothing is ever stored in clear).
QString encodePassword(const QString& password);
// Gives the machine key and its folder the administrators group (the current
// ADMIN_GROUP) and their modes, 0640 and 0750; a key made by an older version
// was root's alone. False, logged, when that failed.
bool secureMachineKey();

// Writes StoreType and the three values of that type; the other type's
// values stay. A NAS_HOST that is a share location clears NAS_LOCAL_FOLDER.
// False when a value could not be written (or a password could not be
// protected): the settings are then not all saved.
bool writeStoreSettings(const StoreSettings& settings);

// Store id ---------------------------------------------------------------------

// True for exactly 32 lower-case hexadecimal digits.
bool isValidStoreId(const QString& id);
// A new store id (not stored): the hex MD5 of a random UUID's text.
QString newStoreId();
// Throws "Open store id key failed", "Store id doesn't exist" or, for a value
// that is not 32 lower-case hex digits, "Store id is not valid" (all -1).
QString readStoreId();
// Stores the id (when it is valid; false otherwise or when the write fails).
// The first store id of an installation is written with a random pass phrase
// of 59 printable characters in the secrets key (unless one is there).
bool writeStoreId(const QString& id);

// Limits and flags -------------------------------------------------------------

int readMaxVersions();     // missing: 5; negative: 1; 0 stays 0
int readVssInterval();     // hours; missing, 0 or negative: 12
int readRetentionDays();   // days; missing: 0; otherwise as stored
// The limits' writers (the options program's): 0 or the registry's error.
int writeMaxVersions(int32_t value);
int writeRetentionDays(int32_t value);
int writeVssInterval(int32_t value);
bool readPause();          // missing: false
void writePause(bool paused);
bool readSlowMode();       // only a DWORD equal to 1 is slow
void writeSlowMode(bool slow);

// Schedule times (seconds since 1970 UTC, low 32 bits) ---------------------------

QDateTime readLastRetentionClean();  // missing: now, which is written first
void writeLastRetentionClean(const QDateTime& time);
QDateTime readLastDbBackup();        // missing: a null QDateTime
void writeLastDbBackup(const QDateTime& time);
// LAST_DB_BACKUP = now minus one day: the next check finds the backup due.
void makeDbBackupDue();

// Machine access and secrets ------------------------------------------------------

// The group whose members count as administrators (ADMIN_GROUP; "sudo").
QString readAdministratorsGroup();
// The data cipher's pass phrase and the backup account's password. Missing or
// of another type: the built-in value. Throws MorluxException (5) when the
// value exists but cannot be read, so a wrong key is never used quietly.
QString readDataPassPhrase();
QString readBackupAccountPassword();
QString defaultDataPassPhrase();
QString defaultBackupAccountPassword();
// Stored readable by root and the administrators group alone.
bool writeDataPassPhrase(const QString& passPhrase);
void writeBackupAccountPassword(const QString& password);

// Gives the secrets key and its values the current administrators group
// (0750 and 0640; root's alone when the group does not exist), as writing
// them does: secrets kept from before ADMIN_GROUP changed. False, logged,
// when that failed.
bool secureSecrets();
// The machine key and the secrets key both: at every start of the service
// and whenever ADMIN_GROUP is set.
bool secureAdministratorKeys();

// The registry folder that holds the secrets (the pass phrase among them):
// without it a store cannot be read on another machine.
QString secretsKeyFolder();

// Start at logon -------------------------------------------------------------------

// '/' followed by seven digits: the tray program's launch argument.
QString trayLaunchArgument();
// The command line written as TarvikTray: the quoted tray path and the argument.
QString trayAutoRunCommand();
// The XDG autostart file that mirrors TarvikTray.
QString trayAutostartFilePath();
// How addTray2AutoRun opens the setup program on a first installation; by
// default it starts the product's MorluxSetup (foundation/SiblingPrograms) detached.
using SetupLauncher = void (*)(const QString& programPath);
void setSetupLauncher(SetupLauncher launcher);
void addTray2AutoRun();
// Writes TarvikTray and the autostart entry and starts nothing; true when
// TarvikTray was absent before.
bool writeTrayAutoRun();
void removeTrayAutoRun();

// Deletes the settings key with its subkeys; the store id and Run keys stay.
void deleteSettingsKey();

// Database files -------------------------------------------------------------------

QString s3CatalogDbFileName(const QString& id);
QString s3OptionsDbFileName(const QString& id);
QString s3PendingDbFileName(const QString& id);
QString nasCatalogDbFileName(const QString& id);
QString nasOptionsDbFileName(const QString& id);
QString nasPendingDbFileName(const QString& id);
// From a fresh StoreSettings and readStoreId; a type other than "S3" or
// "NAS" throws "Store type not supported" (-1).
QString catalogDbFileName();
QString optionsDbFileName();
QString pendingDbFileName();
// dataFolderPath() + "dbs/", made with any missing parents; the folder itself
// is 0750 with the administrators group.
QString dbsDir();
QString catalogDbPath();
QString optionsDbPath();
QString pendingDbPath();
