#include "foundation/MorluxException.h"
#include "foundation/Registry.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "platform/DataProtection.h"
#include "platform/SystemError.h"

namespace {

struct Triple {
    RegistryValue user, password, host;
    bool complete() const { return user.isText() && password.isText() && host.isText(); }
};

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
        platform::setLastError(typeError);
        throw MorluxException("Invalid Store Type!", platform::lastError());
    }
    const Triple s3 = readTriple(key, "S3_USER", "S3_PASS", "S3_HOST");
    const Triple nas = readTriple(key, "NAS_USER", "NAS_PASS", "NAS_HOST");
    key.close();

    storeType = type.text();
    if (nas.complete()) {
        nasUser = nas.user.text();
        nasPassword = decodePassword(nas.password.text());
        nasHost = nas.host.text();
    }
    if (s3.complete()) {
        s3User = s3.user.text();
        s3Secret = decodePassword(s3.password.text());
        s3Host = s3.host.text();
    }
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
    const QByteArray bytes = QByteArray::fromBase64(stored.toLatin1());
    const std::optional<QByteArray> plain = platform::unprotectForMachine(bytes);
    return QString::fromLatin1(plain ? *plain : bytes);
}

QString encodePassword(const QString& password)
{
    const std::optional<QByteArray> blob = platform::protectForMachine(password.toLatin1());
    return blob ? QString::fromLatin1(blob->toBase64()) : QString();
}

bool writeStoreSettings(const StoreSettings& settings)
{
    RegistryKey key;
    const QString path = QString::fromLatin1(settings::kSettingsKey);
    if (key.openOrCreate(path) != platform::ErrorSuccess)
        return false;
    bool ok = key.writeText("StoreType", settings.storeType) == platform::ErrorSuccess;
    auto writeTriple = [&](const char* user, const char* password, const char* host, const StoreSettings& s,
                           bool s3) {
        const QString secret = s3 ? s.s3Secret : s.nasPassword;
        const QString encoded = encodePassword(secret);
        if (encoded.isEmpty() && !secret.isEmpty()) {
            ServiceLog::instance().write("Cannot protect the store password; it is not saved.");
            ok = false;
        }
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
    return ok;
}
