/*
 * Moves the store settings between the registry and a StoreSettings, and the passwords between
 * plain text and their stored form. Reading collects the raw values first and decodes them after
 * the key is closed; writing encodes each password just before it is stored. Both directions
 * depend on the machine key, which is protected for the current administrators group. A failed
 * open or a bad store type throws, whereas an unreadable password only leaves its problem text,
 * and writing reports failure through its result.
 */
#include "foundation/AccessGrant.h"
#include "foundation/MorluxException.h"
#include "foundation/Registry.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "platform/DataProtection.h"
#include "platform/SmbClient.h"
#include "platform/SystemError.h"
#include "platform/UnixGroups.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// The three values of one store type, used together or not at all: if one is missing or not text,
// the whole set is ignored, so a stored user is never combined with a default host.
struct Triple {
    RegistryValue user, password, host;
    bool complete() const { return user.isText() && password.isText() && host.isText(); }
};

// The password, or empty with the reason in `problem`: a password that cannot
// be read is never replaced by a wrong one, and the other settings stay
// readable.
QString decodeStoredPassword(const QString& stored, QString& problem)
{
    // Only MorluxException, which decodePassword throws for a protected value it cannot unprotect,
    // is turned into a problem text; other exceptions pass through.
    try {
        return decodePassword(stored);
    } catch (const MorluxException& e) {
        problem = e.message();
        return QString();
    }
}

Triple readTriple(const RegistryKey& key, const char* user, const char* password, const char* host)
{
    return {key.readValue(user), key.readValue(password), key.readValue(host)};
}

}  // namespace

void StoreSettings::readStoreSettings()
{
    RegistryKey key;
    const int openError = key.open(QString::fromLatin1(settings::kSettingsKey), KeyRead);
    if (openError != platform::ErrorSuccess)
        throw MorluxException("Cannot open Morlux Key!", openError);
    RegistryValue type;
    const int typeError = key.readValue("StoreType", type);
    if (!type.isText()) {
        key.close();
        // Set after the close, so that the close cannot replace the error of the read that the
        // exception reports.
        platform::setLastError(typeError);
        throw MorluxException("Invalid Store Type!", platform::lastError());
    }
    // Both sets are read whatever the type is, so the values of the type not in use are available
    // too. The key is closed before decoding, which may itself read the registry for the group's
    // name.
    const Triple s3 = readTriple(key, "S3_USER", "S3_PASS", "S3_HOST");
    const Triple nas = readTriple(key, "NAS_USER", "NAS_PASS", "NAS_HOST");
    key.close();

    storeType = type.text();
    // An incomplete set leaves the fields as they were, which in a new StoreSettings means their
    // defaults.
    if (nas.complete()) {
        nasUser = nas.user.text();
        nasPassword = decodeStoredPassword(nas.password.text(), nasPasswordProblem);
        nasHost = nas.host.text();
    }
    if (s3.complete()) {
        s3User = s3.user.text();
        s3Secret = decodeStoredPassword(s3.password.text(), s3SecretProblem);
        s3Host = s3.host.text();
    }
    // A complete set may still hold an empty S3_HOST; it then gets the default host. The NAS host
    // has no such default.
    if (s3Host.isEmpty())
        s3Host = QString::fromLatin1(settings::kDefaultS3Host);
}

namespace {

// A host written as a URL may carry "user:password@" by mistake; the log
// shows "***@" in its place.
QString withoutUserInfo(const QString& host)
{
    const qsizetype scheme = host.indexOf(QLatin1String("://"));
    if (scheme < 0)
        return host;
    const qsizetype start = scheme + 3;
    qsizetype end = host.indexOf('/', start);
    if (end < 0)
        end = host.size();
    // The last '@' before the path is taken, because a password may contain one itself; stopping
    // at the first would log the rest of it. An '@' in the path is beyond end and does not count.
    const qsizetype at = host.lastIndexOf('@', end - 1);
    if (at < start)
        return host;
    return host.left(start) + QLatin1String("***") + host.mid(at);
}

}  // namespace

void logStoreSettings(const StoreSettings& settings)
{
    ServiceLog& log = ServiceLog::instance();
    log.write("Store Settings:");
    log.write(settings.storeType);
    log.write(withoutUserInfo(settings.s3Host));
    log.write(withoutUserInfo(settings.nasHost));
}

QString decodePassword(const QString& stored)
{
    // Latin-1 is used here and in encodePassword alike; changing one side alone would garble
    // characters above 127 in stored passwords.
    const QByteArray bytes = QByteArray::fromBase64(stored.toLatin1());
    if (!platform::isMachineProtected(bytes))
        return QString::fromLatin1(bytes);
    // Tells two failures apart: a nonzero value means the key could not be read, while zero with
    // no result means the key was read but the blob did not unprotect with it.
    int keyError = 0;
    const std::optional<QByteArray> plain = platform::unprotectForMachine(bytes, &keyError);
    if (plain)
        return QString::fromLatin1(*plain);
    // Lack of permission gets its own text, because the user can cure it by joining the group
    // named there.
    if (keyError == EACCES || keyError == EPERM)
        throw MorluxException("cannot read the machine key: run as root or as a member of " +
                                  readAdministratorsGroup(),
                              keyError);
    if (keyError != 0)
        throw MorluxException("cannot read the machine key " + platform::machineKeyPath() + ": " +
                                  QString::fromLocal8Bit(std::strerror(keyError)),
                              keyError);
    throw MorluxException(QStringLiteral("the store password was protected with another machine key or was "
                                         "altered: enter it again"),
                          -1);
}

QString encodePassword(const QString& password)
{
    // A key an older version made for root alone is opened to the group first.
    if (::geteuid() == 0)
        secureMachineKey();
    // An unknown group gives an empty id here. The result of secureMachineKey above is not
    // checked: its failure is logged and does not stop the password from being protected.
    const std::optional<QByteArray> blob = platform::protectForMachine(
        password.toLatin1(), platform::groupIdOf(readAdministratorsGroup().toStdString()));
    return blob ? QString::fromLatin1(blob->toBase64()) : QString();
}

bool secureMachineKey()
{
    const QString group = readAdministratorsGroup();
    const std::optional<gid_t> id = platform::groupIdOf(group.toStdString());
    if (!id)
        ServiceLog::instance().write("The administrators group " + group +
                                     " does not exist: the machine key stays root's alone");
    // Called even without a group id, so the key's rights are still set, then for root alone.
    const int error = platform::secureMachineKey(id);
    if (error != 0) {
        const QString refusal = rightsRefusalText(platform::machineKeyPath());
        ServiceLog::instance().write("Cannot give the machine key its rights: " +
                                     QString::fromLocal8Bit(std::strerror(error)) +
                                     (refusal.isEmpty() ? QString() : " (" + refusal + ")"));
    }
    return error == 0;
}

bool writeStoreSettings(const StoreSettings& settings)
{
    RegistryKey key;
    const QString path = QString::fromLatin1(settings::kSettingsKey);
    if (key.openOrCreate(path) != platform::ErrorSuccess)
        return false;
    bool ok = key.writeText("StoreType", settings.storeType) == platform::ErrorSuccess;
    // Writes the three values of one type, protecting the password on the way; a failure clears ok
    // but does not end the sequence.
    auto writeTriple = [&](const char* user, const char* password, const char* host, const StoreSettings& s,
                           bool s3) {
        const QString secret = s3 ? s.s3Secret : s.nasPassword;
        const QString encoded = encodePassword(secret);
        // An empty password is allowed and is no failure; only a nonempty one that encodes to
        // nothing means that protection failed.
        if (encoded.isEmpty() && !secret.isEmpty()) {
            ServiceLog::instance().write("Cannot protect the store password; it is not saved.");
            ok = false;
        }
        // The write stands before "&& ok" so that it runs even after an earlier failure; the other
        // way round, the first failure would skip the remaining values.
        ok = key.writeText(user, s3 ? s.s3User : s.nasUser) == platform::ErrorSuccess && ok;
        ok = key.writeText(password, encoded) == platform::ErrorSuccess && ok;
        ok = key.writeText(host, s3 ? s.s3Host : s.nasHost) == platform::ErrorSuccess && ok;
    };
    if (settings.storeType == "S3")
        writeTriple("S3_USER", "S3_PASS", "S3_HOST", settings, true);
    else if (settings.storeType == "NAS")
        writeTriple("NAS_USER", "NAS_PASS", "NAS_HOST", settings, false);
    else
        ok = false;
    // A flag left by a local folder setup would otherwise refuse the share.
    if (settings.storeType == "NAS" && platform::isSmbLocationText(settings.nasHost.toStdString()))
        ok = key.writeValue("NAS_LOCAL_FOLDER", RegistryValue::fromDword(0)) == platform::ErrorSuccess && ok;
    return ok;
}
