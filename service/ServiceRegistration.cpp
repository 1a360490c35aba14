/*
 * Keeps the record of an installed service in one registry key and answers the few questions an
 * installation asks of the settings. The writer stores command, start type and manager name; the
 * reader gives the record back only when manager and command are both usable, so callers get
 * either a registration they can act on or none. Choosing a manager reads the separate settings
 * key, which deleting the registration does not touch.
 */
#include "service/ServiceRegistration.h"

#include "foundation/Registry.h"
#include "foundation/Settings.h"
#include "platform/MachineRoot.h"
#include "platform/SystemError.h"
#include "platform/SystemdUnit.h"

namespace {

constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Tarvik";
constexpr const char* kManagerValue = "ServiceManager";
constexpr const char* kCommandValue = "ImagePath";
constexpr const char* kStartValue = "Start";
constexpr uint32_t kAutoStart = 2;
constexpr uint32_t kDemandStart = 3;

QString managerName(ServiceManagerKind kind)
{
    return kind == ServiceManagerKind::Systemd ? QStringLiteral("systemd") : QStringLiteral("pidfile");
}

// Serves both the stored record and the SERVICE_MANAGER setting, so case is ignored; an empty or
// unknown name gives no manager.
std::optional<ServiceManagerKind> managerFromName(const QString& name)
{
    if (name.compare(QLatin1String("systemd"), Qt::CaseInsensitive) == 0)
        return ServiceManagerKind::Systemd;
    if (name.compare(QLatin1String("pidfile"), Qt::CaseInsensitive) == 0)
        return ServiceManagerKind::PidFile;
    return std::nullopt;
}

QString settingText(const char* name)
{
    RegistryKey key;
    if (key.open(QString::fromLatin1(settings::kSettingsKey), KeyRead) != platform::ErrorSuccess)
        return {};
    return key.readValue(QString::fromLatin1(name)).text();
}

}  // namespace

std::optional<ServiceRegistration> readServiceRegistration()
{
    RegistryKey key;
    if (key.open(QString::fromLatin1(kServiceKey), KeyRead) != platform::ErrorSuccess)
        return std::nullopt;
    const auto manager = managerFromName(key.readValue(kManagerValue).text());
    const QStringList command = key.readValue(kCommandValue).multiText();
    if (!manager || command.isEmpty())
        return std::nullopt;
    ServiceRegistration registration;
    registration.manager = *manager;
    registration.command = command;
    // Only 2 counts as starting at boot; 3 or another number means on demand.
    registration.autoStart = key.readValue(kStartValue).dword() == kAutoStart;
    return registration;
}

bool writeServiceRegistration(const ServiceRegistration& registration)
{
    RegistryKey key;
    if (key.create(QString::fromLatin1(kServiceKey)) != platform::ErrorSuccess)
        return false;
    // The first failure stops the chain. The manager name goes last, so a new key whose writing
    // broke off midway still reads as no registration.
    return key.writeValue(kCommandValue, RegistryValue::fromMultiText(registration.command)) == 0 &&
           key.writeDword(kStartValue, registration.autoStart ? kAutoStart : kDemandStart) == 0 &&
           key.writeText(kManagerValue, managerName(registration.manager)) == 0;
}

void deleteServiceRegistration()
{
    RegistryKey key;
    if (key.open(QString::fromLatin1(kServiceKey), KeyAllAccess) == platform::ErrorSuccess)
        key.deleteTree();
}

ServiceManagerKind chooseServiceManager()
{
    // A misspelt or empty setting is no error: it falls through to asking the machine.
    if (const auto chosen = managerFromName(settingText("SERVICE_MANAGER")))
        return *chosen;
    return platform::systemdIsServiceManager() ? ServiceManagerKind::Systemd : ServiceManagerKind::PidFile;
}

QString eventLogSocket()
{
    return settingText("EVENT_LOG_SOCKET");
}

QString servicePidFilePath()
{
    return QString::fromStdString(platform::systemPath("/run/tarvik.pid"));
}
