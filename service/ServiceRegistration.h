#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What an installation of the service records: which service manager runs it
// (chosen once, at install), the command it runs and whether it starts at
// boot. Kept in the registry under the service's own key, which uninstall
// removes; the administrator's choices stay in the settings key.

enum class ServiceManagerKind { Systemd, PidFile };

struct ServiceRegistration {
    ServiceManagerKind manager = ServiceManagerKind::PidFile;
    QStringList command;  // the program and its arguments
    bool autoStart = true;
};

std::optional<ServiceRegistration> readServiceRegistration();
bool writeServiceRegistration(const ServiceRegistration& registration);
void deleteServiceRegistration();

// The manager a new installation uses: the SERVICE_MANAGER setting
// ("systemd" or "pidfile") when it is set, else systemd where it runs the
// machine and the pid-file form elsewhere.
ServiceManagerKind chooseServiceManager();

// The socket the event log writes to (EVENT_LOG_SOCKET); empty: the system's.
QString eventLogSocket();

// <root>/run/tarvik.pid
QString servicePidFilePath();
