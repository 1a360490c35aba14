/*
 * Reads and writes the program's settings, its store id and its secrets in the registry store.
 * Values are not cached: a function opens the key it needs, works on it and lets the destructor
 * close it, so a change is seen by the next read. Ordinary settings turn a missing or wrongly
 * typed value into a default, while the store id and the secrets can throw. The administrators
 * group is itself a setting, and it is looked up whenever secrets are written or secured, to
 * decide which group may read them.
 */
#include "foundation/Settings.h"

#include "foundation/AccessGrant.h"
#include "foundation/MorluxException.h"
#include "foundation/Registry.h"
#include "foundation/ServiceLog.h"
#include "platform/SystemError.h"
#include "platform/SystemRandom.h"
#include "platform/UnixGroups.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QUuid>

namespace {

constexpr int kDefaultMaxVersions = 5;
constexpr int kDefaultVssInterval = 12;
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;

QString settingsKey() { return QString::fromLatin1(settings::kSettingsKey); }

RegistryValue readSetting(const QString& name)
{
    RegistryKey key;
    // A key that cannot be opened yields the same empty value as a missing setting. It fails the
    // callers' type tests, and so they use their defaults.
    if (key.open(settingsKey(), KeyRead) != platform::ErrorSuccess)
        return {};
    return key.readValue(name);
}

// Errors are dropped here; setters that must report them write through their own key.
void writeSetting(const QString& name, const RegistryValue& value)
{
    RegistryKey key;
    if (key.openOrCreate(settingsKey()) == platform::ErrorSuccess)
        key.writeValue(name, value);
}

std::optional<int32_t> readSignedDword(const QString& name)
{
    const RegistryValue value = readSetting(name);
    if (!value.isDword())
        return std::nullopt;
    // The stored bits are taken as signed, so 0xFFFFFFFF reads as -1.
    return static_cast<int32_t>(value.dword());
}

QDateTime timeFromValue(const RegistryValue& value)
{
    // Just the low 32 bits count, as unsigned seconds, which reaches from 1970 into 2106. A value
    // that is not a qword would come out as 1970, so callers test isQword first.
    return QDateTime::fromSecsSinceEpoch(static_cast<uint32_t>(value.qword() & 0xffffffffu), Qt::UTC);
}

RegistryValue valueFromTime(const QDateTime& time)
{
    return RegistryValue::fromQword(static_cast<uint32_t>(time.toSecsSinceEpoch()));
}

QDateTime nowUtc()
{
    // Whole seconds are used so that a time stored and read back compares equal to the one first
    // returned.
    return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
}

QString readSecret(const QString& name, const QString& fallback)
{
    RegistryKey key;
    const int openError = key.open(QString::fromLatin1(settings::kSecretsKey), KeyRead);
    // Only a missing key or value may lead to the fallback. Other errors throw, because the
    // fallback would then pass for the stored secret and the caller would work with the wrong one.
    if (openError == platform::ErrorFileNotFound || openError == platform::ErrorPathNotFound)
        return fallback;
    RegistryValue value;
    // A failed open is carried on as the read error, so one set of tests below serves both.
    const int readError = openError == platform::ErrorSuccess ? key.readValue(name, value) : openError;
    if (readError == platform::ErrorFileNotFound)
        return fallback;
    if (readError == platform::ErrorAccessDenied)
        throw MorluxException("Cannot read the setting " + name + ": run as root or as a member of " +
                                  readAdministratorsGroup(),
                              readError);
    if (readError != platform::ErrorSuccess)
        throw MorluxException("Cannot read the setting " + name, readError);
    const QString text = value.text();
    // An empty text or one of another type counts as not set.
    return value.isText() && !text.isEmpty() ? text : fallback;
}

// Without the group, no one but the owner may enter the folder.
mode_t secretsFolderMode(std::optional<gid_t> admins) { return admins ? 0750 : 0700; }

// Secrets are readable by root and the administrators group: the key's
// folder 0750 and each value 0640, both of that group (0600 values when the
// group does not exist).
bool writeSecret(const QString& name, const QString& text)
{
    RegistryKey key;
    const QString path = QString::fromLatin1(settings::kSecretsKey);
    if (key.openOrCreate(path) != platform::ErrorSuccess)
        return false;
    const std::optional<gid_t> admins = platform::groupIdOf(readAdministratorsGroup().toStdString());
    key.restrictTo(secretsFolderMode(admins), admins);
    return key.writeValue(name, RegistryValue::fromText(text), platform::RegistryValueAccess::OwnerAndGroup, admins) ==
           platform::ErrorSuccess;
}

bool hasSecret(const QString& name)
{
    RegistryKey key;
    if (key.open(QString::fromLatin1(settings::kSecretsKey), KeyRead) != platform::ErrorSuccess)
        return false;
    RegistryValue value;
    // A value that exists but cannot be read still counts as present, so writeStoreId does not
    // replace it with a new phrase.
    return key.readValue(name, value) != platform::ErrorFileNotFound;
}

bool storeIdExists()
{
    RegistryKey key;
    if (key.open(QString::fromLatin1(settings::kStoreIdKey), KeyRead) != platform::ErrorSuccess)
        return false;
    // Only the type is tested: a text that is no valid id still counts as an earlier store id.
    return key.readValue("STORE_ID").isText();
}

constexpr int kPassPhraseLength = 59;
constexpr const char* kPassPhraseValue = "DATA_PASS_PHRASE";

}  // namespace

// Store id ---------------------------------------------------------------------

bool isValidStoreId(const QString& id)
{
    // Capital digits are refused; newStoreId produces small ones through toHex.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(id).hasMatch();
}

QString newStoreId()
{
    // The uniqueness comes from the random UUID; the hash just gives it the required form, 16
    // bytes written as 32 hex digits.
    const QByteArray text = QUuid::createUuid().toString().toLatin1();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
}

QString readStoreId()
{
    RegistryKey key;
    if (key.open(QString::fromLatin1(settings::kStoreIdKey), KeyRead) != platform::ErrorSuccess)
        throw MorluxException("Open store id key failed", -1);
    const RegistryValue value = key.readValue("STORE_ID");
    if (!value.isText())
        throw MorluxException("Store id doesn't exist", -1);
    const QString id = value.text();
    // The id becomes part of SQL text, file names and bucket names.
    if (!isValidStoreId(id))
        throw MorluxException("Store id is not valid", -1);
    return id;
}

bool writeStoreId(const QString& id)
{
    if (!isValidStoreId(id))
        return false;
    // A first store id gets a pass phrase of this installation's own. A store
    // id written before without one was made with the built-in phrase, which
    // stays its key.
    if (!storeIdExists() && !hasSecret(kPassPhraseValue)) {
        // The phrase is stored before the id. If writing the id then fails, the next attempt finds
        // the phrase and keeps it; in the opposite order a failure would leave an id without a
        // phrase, and later calls would no longer make one.
        const std::optional<std::string> phrase = platform::randomPrintableText(kPassPhraseLength);
        if (!phrase || !writeSecret(kPassPhraseValue, QString::fromLatin1(phrase->c_str())))
            return false;
    }
    RegistryKey key;
    const QString path = QString::fromLatin1(settings::kStoreIdKey);
    if (key.openOrCreate(path) != platform::ErrorSuccess)
        return false;
    return key.writeText("STORE_ID", id) == platform::ErrorSuccess;
}

// Limits and flags -------------------------------------------------------------

int readMaxVersions()
{
    const std::optional<int32_t> value = readSignedDword("MAX_VERSIONS");
    if (!value)
        return kDefaultMaxVersions;
    // A missing value gives 5 and a negative one 1, while 0 is passed on as it stands.
    return *value < 0 ? 1 : *value;
}

int readVssInterval()
{
    const std::optional<int32_t> value = readSignedDword("VSS_INTERVAL");
    // Zero and negative intervals are replaced by 12 as well, so the result is always positive.
    return value && *value > 0 ? *value : kDefaultVssInterval;
}

int readRetentionDays()
{
    // Missing reads as 0; a negative number is returned as stored.
    return readSignedDword("RETENTION_DAYS").value_or(0);
}

bool readPause()
{
    // Exactly 1 means paused; any other number, like a missing value, means running.
    return readSignedDword("PAUSE").value_or(0) == 1;
}

static int writeLimit(const QString& name, int32_t value)
{
    // No range is checked here, since the readers apply their own: -3 written for MAX_VERSIONS is
    // stored as 0xFFFFFFFD and read back as 1. The result is the error of the open or of the
    // write, 0 on success.
    RegistryKey key;
    const int opened = key.openOrCreate(settingsKey());
    if (opened != platform::ErrorSuccess)
        return opened;
    return key.writeValue(name, RegistryValue::fromDword(static_cast<uint32_t>(value)));
}

int writeMaxVersions(int32_t value) { return writeLimit(QStringLiteral("MAX_VERSIONS"), value); }

int writeRetentionDays(int32_t value) { return writeLimit(QStringLiteral("RETENTION_DAYS"), value); }

int writeVssInterval(int32_t value) { return writeLimit(QStringLiteral("VSS_INTERVAL"), value); }

void writePause(bool paused)
{
    writeSetting("PAUSE", RegistryValue::fromDword(paused ? 1 : 0));
}

bool readSlowMode()
{
    return readSignedDword("SLOW_MODE").value_or(0) == 1;
}

void writeSlowMode(bool slow)
{
    writeSetting("SLOW_MODE", RegistryValue::fromDword(slow ? 1 : 0));
}

QString readStoreType()
{
    const RegistryValue value = readSetting("StoreType");
    return value.isText() ? value.text() : QString();
}

bool readNasLocalFolder()
{
    return readSignedDword("NAS_LOCAL_FOLDER").value_or(0) == 1;
}

bool writeNasLocalFolder(bool local)
{
    RegistryKey key;
    // Unlike the pause and slow mode setters, this one tells the caller whether the flag was
    // stored.
    return key.openOrCreate(settingsKey()) == platform::ErrorSuccess &&
           key.writeValue("NAS_LOCAL_FOLDER", RegistryValue::fromDword(local ? 1 : 0)) == platform::ErrorSuccess;
}

// Schedule times -----------------------------------------------------------------

QDateTime readLastRetentionClean()
{
    RegistryKey key;
    if (key.openOrCreate(settingsKey()) != platform::ErrorSuccess)
        key.open(settingsKey(), KeyRead);  // a reader without write rights still gets the stored time
    const RegistryValue value = key.readValue("LAST_RETEN_CLEAN");
    if (value.isQword())
        return timeFromValue(value);
    // With no time stored, the present one is stored and returned, so counting starts from the
    // first call instead of from 1970. When the key is open just for reading, the write is refused
    // and the caller still gets the present time.
    const QDateTime now = nowUtc();
    key.writeValue("LAST_RETEN_CLEAN", valueFromTime(now));
    return now;
}

void writeLastRetentionClean(const QDateTime& time)
{
    writeSetting("LAST_RETEN_CLEAN", valueFromTime(time));
}

QDateTime readLastDbBackup()
{
    RegistryKey key;
    if (key.open(settingsKey(), KeyRead) != platform::ErrorSuccess)
        key.create(settingsKey());
    const RegistryValue value = key.readValue("LAST_DB_BACKUP");
    // A null time tells the caller that no backup has been recorded; unlike the retention time,
    // nothing is stored in its place.
    return value.isQword() ? timeFromValue(value) : QDateTime();
}

void writeLastDbBackup(const QDateTime& time)
{
    writeSetting("LAST_DB_BACKUP", valueFromTime(time));
}

void makeDbBackupDue()
{
    // The record is set back by 86,400 seconds, not removed, so readLastDbBackup still returns a
    // valid time.
    writeLastDbBackup(nowUtc().addSecs(-kSecondsPerDay));
}

// Machine access and secrets --------------------------------------------------------

QString readAdministratorsGroup()
{
    // openAdministratorsLog calls this while ServiceLog::open holds its mutex, so nothing on this
    // path may write to the log. A name of spaces alone is trimmed to nothing and gives the
    // default group.
    const RegistryValue value = readSetting("ADMIN_GROUP");
    const QString group = value.text().trimmed();
    return value.isText() && !group.isEmpty() ? group : QString::fromLatin1(settings::kDefaultAdministratorsGroup);
}

QString readS3CaFile()
{
    const RegistryValue value = readSetting("S3_CA_FILE");
    return value.isText() ? value.text().trimmed() : QString();
}

QString defaultDataPassPhrase()
{
    return QStringLiteral("Kv7#Rq2!mW9$tZ4&Lp8*Xe3@Hd6^Nb1%Gs5(Yc0)Fu-Jo+Ai=Qk~Vr?Tm;B");
}

QString defaultBackupAccountPassword()
{
    return QStringLiteral("Tb#4Wq9!Lm2$Xr7&Hs5%");
}

QString readDataPassPhrase()
{
    return readSecret(kPassPhraseValue, defaultDataPassPhrase());
}

QString readBackupAccountPassword()
{
    return readSecret("BACKUP_ACCOUNT_PASS", defaultBackupAccountPassword());
}

bool writeDataPassPhrase(const QString& passPhrase)
{
    return writeSecret(kPassPhraseValue, passPhrase);
}

void writeBackupAccountPassword(const QString& password)
{
    writeSecret("BACKUP_ACCOUNT_PASS", password);
}

bool secureSecrets()
{
    RegistryKey key;
    int error = key.open(QString::fromLatin1(settings::kSecretsKey), KeyAllAccess);
    // Without a key there are no secrets to restrict, which counts as success.
    if (error == platform::ErrorFileNotFound || error == platform::ErrorPathNotFound)
        return true;
    const std::optional<gid_t> admins = platform::groupIdOf(readAdministratorsGroup().toStdString());
    // Each step runs only while the earlier ones succeeded, so the error logged below is that of
    // the first failure.
    if (error == platform::ErrorSuccess)
        error = key.restrictTo(secretsFolderMode(admins), admins);
    if (error == platform::ErrorSuccess)
        error = key.restrictValues(platform::RegistryValueAccess::OwnerAndGroup, admins);
    if (error != platform::ErrorSuccess) {
        const QString refusal = rightsRefusalText(secretsKeyFolder());
        ServiceLog::instance().write("Cannot give the secrets their rights: error " + QString::number(error) +
                                     (refusal.isEmpty() ? QString() : " (" + refusal + ")"));
    }
    return error == platform::ErrorSuccess;
}

bool secureAdministratorKeys()
{
    // The result is kept in a variable so that && cannot skip either call: the secrets are handled
    // even when the machine key fails.
    const bool machineKey = secureMachineKey();
    return secureSecrets() && machineKey;
}

QString secretsKeyFolder()
{
    // secureSecrets names this folder in its refusal text after working on settings::kSecretsKey,
    // so the two must stay the same place.
    return platform::registryHivePath(platform::RegistryHive::LocalMachine) + "/SOFTWARE/TarvikSecrets";
}

// Clean-up -----------------------------------------------------------------------

void deleteSettingsKey()
{
    RegistryKey key;
    // Read access is enough to begin, because deleteTree asks only for an open key and opens the
    // subkeys for full access itself. When the key cannot be opened, nothing is deleted.
    if (key.open(settingsKey(), KeyRead) != platform::ErrorSuccess)
        return;
    key.deleteTree();
}
