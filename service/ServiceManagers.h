#pragma once

#include "service/ServiceRegistration.h"

#include <QString>
#include <QStringList>

#include <memory>

// Service states, numbered as the service framework reports them.
enum ServiceState : int {
    ServiceStopped = 1,
    ServiceStartPending = 2,
    ServiceStopPending = 3,
    ServiceRunning = 4,
    ServiceContinuePending = 5,
    ServicePausePending = 6,
    ServicePaused = 7,
};

// What the service manager is asked to keep.
struct ServiceDefinition {
    QString unitName;     // "tarvik": tarvik.service, init.d/tarvik
    QString description;  // the display name
    QStringList command;  // the program and its arguments
    bool autoStart = true;
    int stopTimeoutSeconds = 60;
};

// The result of a request to the service manager: 0 or an error number, and
// the manager's own words when it gave any.
struct ManagerResult {
    int error = 0;
    QString detail;
    bool ok() const { return error == 0; }
};

// One service manager: writes and removes the service's registration and
// starts, stops and watches the installed service.
class IServiceManager {
public:
    virtual ~IServiceManager() = default;

    virtual ManagerResult registerService(const ServiceDefinition& definition) = 0;
    virtual ManagerResult unregisterService(const QString& unitName) = 0;
    virtual ManagerResult requestStart() = 0;
    virtual ManagerResult requestStop() = 0;
    // ServiceStopped, ServiceStartPending, ServiceRunning or ServiceStopPending.
    virtual ServiceState queryState() = 0;
};

// command: the registered program and arguments (the pid-file form starts it).
std::unique_ptr<IServiceManager> makeServiceManager(ServiceManagerKind kind, const QStringList& command,
                                                    const QString& unitName);

// The environment variable that tells the program the pid-file form started it.
inline constexpr const char* kServiceManagerVariable = "MORLUX_SERVICE_MANAGER";
