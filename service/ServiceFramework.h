#pragma once

#include "service/ServiceEventLog.h"
#include "service/ServiceManagers.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <mutex>

class CNTServiceCommandLineInfo;

// Thrown out of a service body to end the service with these exit codes.
struct CNTServiceTerminateException {
    int exitCode = 0;
    int serviceExitCode = 0;
};

// Control codes the manager (or a signal) delivers to a running service.
enum ServiceControl : uint32_t {
    ServiceControlStop = 1,
    ServiceControlPause = 2,
    ServiceControlContinue = 3,
    ServiceControlInterrogate = 4,
    ServiceControlShutdown = 5,
};

// What SetServiceToStatus asks of the installed service.
enum ServiceStatusKind { StatusKindStart = 0, StatusKindPause = 1, StatusKindContinue = 2, StatusKindStop = 3 };

// The service host: installs and removes the service with the machine's
// service manager (systemd, or an init script and pid file without it),
// starts, pauses, continues and stops the installed service, runs the
// service body under the manager or in a console, reports its state to the
// manager and writes its events. The program's own service class derives
// from it and supplies the body and the reactions to the controls.
class CNTService {
public:
    static constexpr uint32_t kAcceptStop = 1;
    static constexpr int kPollIntervalMs = 250;

    CNTService(QString serviceName, QString displayName, QString description, uint32_t controlsAccepted);
    virtual ~CNTService() = default;
    CNTService(const CNTService&) = delete;
    CNTService& operator=(const CNTService&) = delete;

    virtual void ParseCommandLine(CNTServiceCommandLineInfo& info);
    // Carries out the command line's action; the program's exit code.
    virtual int ProcessShellCommand(CNTServiceCommandLineInfo& info);

    virtual bool ReportStatus(int state, int checkPoint = -1, int waitHint = -1, int controls = -1);
    virtual bool ReportCurrentStatus();
    virtual uint32_t OnControl(uint32_t control);

    virtual void Run(const QStringList& arguments);
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnInterrogate();
    virtual void OnShutdown();
    virtual void ShowHelp() {}

    // Runs the body for the manager that started this process. False, with
    // the reason as the last error, when no manager started it or the
    // service could not start.
    virtual bool RunAsService();
    virtual bool SetServiceToStatus(ServiceStatusKind kind, int* error, int timeoutMs, int pollIntervalMs);
    virtual bool Install(QString* message, int* error);
    virtual bool Uninstall(QString* message, int* error, int timeoutMs);
    virtual void RunInConsole(const QStringList& arguments);
    virtual void ServiceMain(const QStringList& arguments);

    // The installed service's state (ServiceStopped when not installed);
    // a running service whose engine is paused counts as paused.
    ServiceState QueryServiceState(int* error);

    int currentState() const { return currentState_; }
    // The manager's own words about the last failed status change, if any.
    const QString& lastDetail() const { return lastDetail_; }

    uint32_t startType = 3;  // 2: starts at boot (enabled); 3: on demand
    bool allowCommandLineSCL = false;
    bool allowServiceName = false;
    bool allowDisplayName = false;
    bool allowDescription = false;
    bool useEventLog = true;
    // The program and its arguments as the manager starts it (built at install).
    QStringList binaryPathName;

protected:
    ServiceEventLog& eventLog() { return eventLog_; }
    const QString& displayName() const { return displayName_; }
    const QString& serviceName() const { return serviceName_; }

private:
    static QString runAsServiceFailure(int error);
    bool installFromCommandLine(const CNTServiceCommandLineInfo& info, QString* message, int* error);
    int showStatus(bool silent);
    bool SetStatus(int state, int checkPoint, int waitHint, int controls, int exitCode, int serviceExitCode);
    bool runUnderSystemd();
    bool runDetached();
    void reportError(uint32_t eventId, const QStringList& texts);
    static ManagerResult requestChange(IServiceManager& manager, ServiceStatusKind kind, ServiceState state);
    bool waitForState(IServiceManager& manager, ServiceState target, int timeoutMs, int pollIntervalMs,
                      int* error);
    QString unitName() const { return serviceName_.toLower(); }

    QString serviceName_;
    QString displayName_;
    QString description_;
    ServiceEventLog eventLog_;
    std::recursive_mutex statusLock_;
    bool registered_ = false;
    uint32_t controlsAccepted_;
    int currentState_ = ServiceStopped;
    int checkPoint_ = 0;
    int waitHint_ = 0;
    QString lastDetail_;
    // Tells whoever waits for the start how it went (pid-file form).
    std::function<void(int)> startReport_;
};

// In clean-up mode (MAX_VERSIONS 0) deletes the local databases, the
// statistics file and the settings key; otherwise nothing.
void cleanUpLocalData();
