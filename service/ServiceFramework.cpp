/*
 * Hosts the service body and changes the installed service from outside. A start by a manager goes
 * through RunAsService to ServiceMain, which runs the body between registering and the final
 * stopped status; signals come in through OnControl, and status goes out through SetStatus.
 * Install, Uninstall and SetServiceToStatus work from another process: they reach the service
 * through an IServiceManager and, for pausing, the engine's command pipe. What links them to an
 * earlier install is the saved registration, so it must be written after registering and deleted
 * after unregistering.
 */
#include "service/ServiceFramework.h"

#include "foundation/CommandPipe.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "platform/CommandSocket.h"
#include "platform/ServiceNotify.h"
#include "platform/ServiceProcess.h"
#include "platform/SystemError.h"
#include "service/ConsoleSignals.h"
#include "service/ServiceMessages.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QtEndian>

namespace {

// The manager gives a stopping service this long before it kills it; well
// beyond what the engine needs to end its pass and drain its store jobs.
constexpr int kStopTimeoutSeconds = 90;

// READY=1 is what tells systemd that the start is complete, so it goes out with the running state
// and not before. The continue-pending and pause-pending states have no text, and SetStatus then
// sends nothing.
std::string notifyText(int state)
{
    switch (state) {
    case ServiceStartPending: return "STATUS=Starting";
    case ServiceRunning: return "READY=1\nSTATUS=Running";
    case ServiceStopPending: return "STOPPING=1\nSTATUS=Stopping";
    case ServicePaused: return "STATUS=Paused";
    case ServiceStopped: return "STATUS=Stopped";
    default: return {};
    }
}

// The message is the command as four bytes, lowest first: a value of 1 would travel as 01 00 00
// 00. Success means the message was sent; whether the engine has paused is found out by polling
// observedState.
ManagerResult sendEngineCommand(PipeCommand command)
{
    QByteArray message(4, '\0');
    qToLittleEndian<int32_t>(command, message.data());
    return {platform::sendCommandMessage(commandPipePath().toStdString(), message), QString()};
}

// The manager's view, with the engine's pause: a running service whose
// engine moves no data counts as paused.
ServiceState observedState(IServiceManager& manager)
{
    // The pause flag is looked at for a running service alone, so a flag left set while the
    // service is stopped does not make it look paused.
    const ServiceState state = manager.queryState();
    return state == ServiceRunning && readPause() ? ServicePaused : state;
}

}  // namespace

// The event log is built from the member displayName_, as the parameter has been moved from by
// then. This relies on displayName_ being declared before eventLog_ in the class.
CNTService::CNTService(QString serviceName, QString displayName, QString description, uint32_t controlsAccepted)
    : serviceName_(std::move(serviceName)),
      displayName_(std::move(displayName)),
      description_(std::move(description)),
      eventLog_(displayName_),
      controlsAccepted_(controlsAccepted)
{
}

// Status reporting ----------------------------------------------------------------

bool CNTService::ReportStatus(int state, int checkPoint, int waitHint, int controls)
{
    return SetStatus(state, checkPoint, waitHint, controls, 0, 0);
}

bool CNTService::ReportCurrentStatus()
{
    return ReportStatus(currentState_, -1, -1, -1);
}

// Stores the new state and passes it on to whoever waits for it: the process that started a
// detached service, and the manager. It is under the lock because signals and the body can both
// report.
bool CNTService::SetStatus(int state, int checkPoint, int waitHint, int controls, int, int)
{
    std::lock_guard<std::recursive_mutex> lock(statusLock_);
    currentState_ = state;
    const bool pending = state == ServiceStartPending || state == ServiceStopPending ||
                         state == ServiceContinuePending || state == ServicePausePending;
    // For a pending state, -1 keeps the earlier value; a settled state resets it to 0. Start
    // pending with 3 stores 3, start pending with -1 keeps 3, and running makes it 0.
    checkPoint_ = pending && checkPoint != -1 ? checkPoint : (pending ? checkPoint_ : 0);
    waitHint_ = pending && waitHint != -1 ? waitHint : (pending ? waitHint_ : 0);
    // -1 leaves the accepted controls as they are; 0 is a real value and clears them.
    if (controls != -1)
        controlsAccepted_ = static_cast<uint32_t>(controls);
    // The first running state reports the start as successful. The function is taken out before it
    // is called, so later running states, such as after a continue, do not report again.
    if (state == ServiceRunning && startReport_)
        std::exchange(startReport_, nullptr)(0);
    // In a console nothing registers the service, so the state is stored but no manager is told.
    if (!registered_)
        return false;
    const std::string text = notifyText(state);
    return text.empty() || platform::notifyServiceManager(text);
}

// Controls ------------------------------------------------------------------------

uint32_t CNTService::OnControl(uint32_t control)
{
    switch (control) {
    case ServiceControlStop:
        // systemd hears STOPPING before the engine winds down.
        ReportStatus(ServiceStopPending);
        OnStop();
        break;
    case ServiceControlShutdown:
        ReportStatus(ServiceStopPending);
        OnShutdown();
        break;
    case ServiceControlPause: OnPause(); break;
    case ServiceControlContinue: OnContinue(); break;
    case ServiceControlInterrogate: OnInterrogate(); break;
    default: break;
    }
    // Sends the state the reaction left behind. A stop whose reaction sets no other state is thus
    // repeated as stop pending, until ServiceMain reports stopped.
    ReportCurrentStatus();
    return 0;
}

// An empty body returns at once, and ServiceMain would then report the service as stopped; the
// derived class supplies the real one.
void CNTService::Run(const QStringList&) {}

// Writes the event and nothing more. It does not end Run, so a class with a body that waits must
// override this and make the body return.
void CNTService::OnStop()
{
    eventLog_.report(ServiceEventType::Information, EventServiceStopped, {displayName_});
}

void CNTService::OnPause()
{
    eventLog_.report(ServiceEventType::Information, EventServicePaused, {displayName_});
}

void CNTService::OnContinue()
{
    eventLog_.report(ServiceEventType::Information, EventServiceContinued, {displayName_});
}

void CNTService::OnInterrogate()
{
    ReportCurrentStatus();
}

void CNTService::OnShutdown()
{
    eventLog_.report(ServiceEventType::Information, EventServiceShutdown, {displayName_});
}

// Running -------------------------------------------------------------------------

bool CNTService::RunAsService()
{
    // The systemd check comes first, so the environment variable counts only when systemd did not
    // start this process.
    if (platform::startedBySystemd())
        return runUnderSystemd();
    if (qgetenv(kServiceManagerVariable) == "pidfile")
        return runDetached();
    platform::setLastError(serviceerror::kNotStartedByManager);
    return false;
}

bool CNTService::runUnderSystemd()
{
    // systemd stops the service with SIGTERM.
    ConsoleSignals stopSignals([this] { OnControl(ServiceControlStop); });
    // Blocks until the body has ended. The signal object is a local created beforehand, so it
    // covers the whole run.
    ServiceMain({});
    return true;
}

bool CNTService::runDetached()
{
    // The process that called this continues here in the foreground role and returns the start's
    // outcome as its own; the service role goes on below.
    platform::Detachment detachment = platform::Detachment::detach();
    if (detachment.role() != platform::Detachment::Role::Service) {
        const int code = detachment.foregroundCode();
        platform::setLastError(code);
        return code == 0;
    }
    const QString pidPath = servicePidFilePath();
    QDir().mkpath(QFileInfo(pidPath).absolutePath());
    int error = 0;
    // Holding this lock is what keeps a second service from running. It stays in a local so that
    // it lasts until ServiceMain has returned.
    std::optional<platform::PidFileLock> pidFile = platform::PidFileLock::acquire(pidPath.toStdString(), &error);
    if (!pidFile) {
        // The waiting foreground process gets the service's own code for an existing holder, while
        // this process keeps the platform error as its last error.
        detachment.reportStart(error == platform::ErrorAlreadyExists ? serviceerror::kAlreadyRunning : error);
        platform::setLastError(error);
        return false;
    }
    // What the service starts later needs no sign of how it was started.
    qunsetenv(kServiceManagerVariable);
    ConsoleSignals stopSignals([this] { OnControl(ServiceControlStop); });
    // The start is reported once the engine runs (or could not start).
    startReport_ = [&detachment](int code) { detachment.reportStart(code); };
    // The start report refers to the local detachment, so it must not outlive this call.
    // ServiceMain sees to that: it empties startReport_ after the body, if a running state has not
    // done so already.
    ServiceMain({});
    return true;
}

// Runs the body between registering and the stopped status. Only a CNTServiceTerminateException is
// turned into a normal end; another exception leaves this method before the steps after the body.
void CNTService::ServiceMain(const QStringList& arguments)
{
    {
        std::lock_guard<std::recursive_mutex> lock(statusLock_);
        // This must precede the body, because SetStatus tells the manager nothing until it is set.
        registered_ = true;
    }
    CNTServiceTerminateException end;
    try {
        Run(arguments);
    } catch (const CNTServiceTerminateException& exception) {
        end = exception;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(statusLock_);
        // A report still waiting here means the body ended without ever reaching the running
        // state, so the start has failed. Without this the foreground process would not be told
        // through startReport_.
        if (startReport_)
            std::exchange(startReport_, nullptr)(serviceerror::kStartFailed);
    }
    SetStatus(ServiceStopped, 0, 0, 0, end.exitCode, end.serviceExitCode);
}

void CNTService::RunInConsole(const QStringList& arguments)
{
    static const QStringList kConsoleSwitches{"-debug", "/debug", "-app", "/app", "-application",
                                              "/application", "-console", "/console"};
    // The list begins with the program's path, as a main function's arguments do. The console
    // switches are dropped in any letter case: "-Debug" and "-x" leave just "-x".
    QStringList list{QCoreApplication::applicationFilePath()};
    for (const QString& argument : arguments) {
        if (!kConsoleSwitches.contains(argument, Qt::CaseInsensitive))
            list << argument;
    }
    // Ctrl-C, close, logoff and shutdown stop the body.
    ConsoleSignals stopSignals([this] { OnStop(); });
    Run(list);
}

// Install and uninstall -----------------------------------------------------------

bool CNTService::Install(QString* message, int* error)
{
    // The manager comes first and the registration second, so a saved registration stands for a
    // service the manager has accepted.
    message->clear();
    *error = 0;
    // The desktop session starts the tray at the next logon; the service
    // never starts a program with windows itself.
    removeTrayAutoRun();
    writeTrayAutoRun();

    const ServiceManagerKind kind = chooseServiceManager();
    const std::unique_ptr<IServiceManager> manager = makeServiceManager(kind, binaryPathName, unitName());
    const ServiceDefinition definition{unitName(), displayName_, binaryPathName, startType == 2,
                                       kStopTimeoutSeconds};
    ManagerResult result = manager->registerService(definition);
    // Later commands find the service through the registration alone. If it cannot be saved, the
    // manager's entry is taken back, or the service would stay installed but out of their reach.
    if (result.ok() && !writeServiceRegistration({kind, binaryPathName, startType == 2})) {
        manager->unregisterService(unitName());
        result = {platform::ErrorAccessDenied, QStringLiteral("The service registration could not be saved.")};
    }
    if (!result.ok()) {
        *error = result.error;
        *message = formatError(MsgInstallCreate, result.error, result.detail);
        return false;
    }
    if (useEventLog)
        eventLog_.report(ServiceEventType::Information, EventServiceInstalled, {displayName_});
    return true;
}

// Works in the order stop, wait, unregister, forget, clean up. A timeout or a refused removal
// returns early with the registration and local data kept, so the call can be repeated.
bool CNTService::Uninstall(QString* message, int* error, int timeoutMs)
{
    message->clear();
    *error = 0;
    const std::optional<ServiceRegistration> registration = readServiceRegistration();
    if (registration) {
        const std::unique_ptr<IServiceManager> manager =
            makeServiceManager(registration->manager, registration->command, unitName());
        // The service ends before anything of it is removed: it may still
        // be writing the files the clean-up deletes.
        if (manager->queryState() != ServiceStopped) {
            const ManagerResult stop = manager->requestStop();
            // A refused stop is only logged, since the service may still end by itself; the wait
            // below decides.
            if (!stop.ok())
                ServiceLog::instance().write(formatError(MsgUninstallStop, stop.error, stop.detail));
            if (!waitForState(*manager, ServiceStopped, timeoutMs, kPollIntervalMs, error)) {
                *message = formatError(MsgUninstallWaitForStop, *error);
                return false;
            }
        }
        const ManagerResult removed = manager->unregisterService(unitName());
        if (!removed.ok()) {
            *error = removed.error;
            *message = formatError(MsgUninstallDelete, removed.error, removed.detail);
            reportError(EventDeleteServiceFailed, {errorAndText(removed.error, removed.detail)});
            return false;
        }
        deleteServiceRegistration();
    }
    // Local data is cleaned up even when no service is registered, though the call then still
    // fails with kDoesNotExist.
    cleanUpLocalData();
    if (!registration) {
        *error = serviceerror::kDoesNotExist;
        *message = formatError(MsgUninstallOpenService, *error);
        reportError(EventOpenServiceFailed, {errorAndText(*error)});
        return false;
    }
    return true;
}

// Status changes ------------------------------------------------------------------

ServiceState CNTService::QueryServiceState(int* error)
{
    *error = 0;
    // The registration names the manager used at install, which is asked even if another would be
    // chosen today. ServiceStopped is also the answer for a service that is not installed, so
    // callers must look at the error to tell the two apart.
    const std::optional<ServiceRegistration> registration = readServiceRegistration();
    if (!registration) {
        *error = serviceerror::kDoesNotExist;
        return ServiceStopped;
    }
    return observedState(*makeServiceManager(registration->manager, registration->command, unitName()));
}

// The state is checked before the time, so a service already in the target state succeeds even
// with a timeout of 0. With 5000 ms and a 250 ms interval it looks about 20 times; a negative
// timeout waits without limit.
bool CNTService::waitForState(IServiceManager& manager, ServiceState target, int timeoutMs, int pollIntervalMs,
                              int* error)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (observedState(manager) == target)
            return true;
        if (timeoutMs >= 0 && timer.elapsed() > timeoutMs) {
            *error = serviceerror::kTimeout;
            return false;
        }
        QThread::msleep(static_cast<unsigned long>(pollIntervalMs));
    }
}

// Asks for the change only if the service is not yet in the target state, then waits for it.
// Continuing a running service therefore sends nothing and succeeds at the first look.
bool CNTService::SetServiceToStatus(ServiceStatusKind kind, int* error, int timeoutMs, int pollIntervalMs)
{
    *error = 0;
    lastDetail_.clear();
    const std::optional<ServiceRegistration> registration = readServiceRegistration();
    if (!registration) {
        *error = serviceerror::kDoesNotExist;
        reportError(EventOpenServiceFailed, {errorAndText(*error)});
        return false;
    }
    const std::unique_ptr<IServiceManager> manager =
        makeServiceManager(registration->manager, registration->command, unitName());
    const ServiceState state = observedState(*manager);

    // Both tables are indexed by ServiceStatusKind and must keep its order: pause is 1, which
    // gives ServicePaused and EventPauseFailed.
    static const ServiceState kTargets[] = {ServiceRunning, ServicePaused, ServiceRunning, ServiceStopped};
    static const uint32_t kEvents[] = {EventStartFailed, EventPauseFailed, EventContinueFailed, EventStopFailed};
    const ServiceState target = kTargets[kind];
    // A paused service has already been started. Without this case, start would ask the manager
    // again and then wait for a running state that the pause hides.
    if (kind == StatusKindStart && state == ServicePaused)
        return true;
    if (state != target) {
        const ManagerResult request = requestChange(*manager, kind, state);
        if (!request.ok()) {
            *error = request.error;
            lastDetail_ = request.detail;
            reportError(kEvents[kind], {kind == StatusKindStop ? QString::number(request.error)
                                                               : errorAndText(request.error, request.detail)});
            return false;
        }
    }
    if (!waitForState(*manager, target, timeoutMs, pollIntervalMs, error)) {
        reportError(EventWaitFailed, {errorAndText(*error), QString::number(target)});
        return false;
    }
    return true;
}

// Start and stop go to the manager, pause and continue to the engine. Pausing a stopped service
// gives kNotActive, as there is no running engine to receive the command.
ManagerResult CNTService::requestChange(IServiceManager& manager, ServiceStatusKind kind, ServiceState state)
{
    switch (kind) {
    case StatusKindStart: return manager.requestStart();
    case StatusKindStop: return manager.requestStop();
    // Pausing is the engine's own: it stops moving data but keeps running.
    case StatusKindPause:
        return state == ServiceRunning ? sendEngineCommand(PipePause)
                                       : ManagerResult{serviceerror::kNotActive, QString()};
    case StatusKindContinue:
        return state == ServicePaused ? sendEngineCommand(PipeResume)
                                      : ManagerResult{serviceerror::kNotActive, QString()};
    }
    return {};
}

void CNTService::reportError(uint32_t eventId, const QStringList& texts)
{
    if (useEventLog)
        eventLog_.report(ServiceEventType::Error, eventId, texts);
}

void cleanUpLocalData()
{
    // The setting has to be read before the end of this function, which deletes the settings key.
    if (readMaxVersions() != 0)
        return;
    // An exception skips the remaining files but not the settings key. A catalog that is absent or
    // cannot be removed keeps the options database.
    try {
        // The options database goes only with the catalog it belongs to.
        if (QFile::remove(catalogDbPath()))
            QFile::remove(optionsDbPath());
        QFile::remove(pendingDbPath());
        QFile::remove(statsFilePath());
    } catch (...) {
    }
    deleteSettingsKey();
}
