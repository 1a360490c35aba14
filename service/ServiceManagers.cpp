/*
 * Puts the service under systemd or under an init script with a pid file, behind one interface.
 * makeServiceManager picks the class; registering writes the unit or script and sets the start at
 * boot, and requests and state queries then go to systemctl or to the process named in the pid
 * file. Results carry an error code, with the tool's own words where there are any. Paths in /etc
 * are taken below the machine root, which is also handed to the service through its environment.
 */
#include "service/ServiceManagers.h"

#include "platform/InitScript.h"
#include "platform/MachineRoot.h"
#include "platform/ServiceProcess.h"
#include "platform/SystemError.h"
#include "platform/SystemdUnit.h"
#include "service/ServiceMessages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <csignal>

namespace {

std::vector<std::string> toStd(const QStringList& texts)
{
    std::vector<std::string> result;
    for (const QString& text : texts)
        result.push_back(text.toStdString());
    return result;
}

QString rootPath(const char* absolute)
{
    return QString::fromStdString(platform::systemPath(absolute));
}

// What the service needs to find its machine root when a manager starts it.
platform::EnvironmentList rootEnvironment()
{
    // Without a root prefix no variable is written into the unit or script.
    const std::string root = platform::machineRootPrefix();
    if (root.empty())
        return {};
    return {{platform::kMachineRootVariable, root}};
}

// QSaveFile writes to a temporary file and replaces the target in commit(), so a failed write
// leaves an existing file as it was. A write error also surfaces in commit(), which is why write()
// is not checked.
ManagerResult writeWholeFile(const QString& path, const std::string& text, QFileDevice::Permissions permissions)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {platform::ErrorAccessDenied, file.errorString()};
    file.write(text.data(), static_cast<qint64>(text.size()));
    // Set before the commit, so the file appears under its final name with these permissions
    // already in place.
    file.setPermissions(permissions);
    if (!file.commit())
        return {platform::ErrorAccessDenied, file.errorString()};
    return {};
}

// Mode 0644, for unit files.
constexpr QFileDevice::Permissions kReadable =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
// Mode 0755, as an init script must be executable.
constexpr QFileDevice::Permissions kExecutable =
    kReadable | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;

// Exit code 0 is success. Otherwise the detail is the program's trimmed output, or "exit code 5"
// for a silent program that ended with 5.
ManagerResult fromProgram(const platform::ProgramResult& result)
{
    if (result.exitCode == 0)
        return {};
    QString detail = QString::fromLocal8Bit(result.output.c_str()).trimmed();
    if (detail.isEmpty())
        detail = QStringLiteral("exit code %1").arg(result.exitCode);
    return {serviceerror::kManagerCommandFailed, detail};
}

class SystemdManager : public IServiceManager {
public:
    explicit SystemdManager(QString unitName)
        : unit_(unitName.toStdString() + ".service"), systemctl_(platform::machineRootPrefix())
    {
    }

    ManagerResult registerService(const ServiceDefinition& definition) override
    {
        platform::ServiceUnit unit;
        unit.description = definition.description.toStdString();
        unit.command = toStd(definition.command);
        unit.environment = rootEnvironment();
        unit.stopTimeoutSeconds = definition.stopTimeoutSeconds;
        ManagerResult result = writeWholeFile(unitPath(), platform::serviceUnitText(unit), kReadable);
        if (!result.ok())
            return result;
        // systemd has to reread its unit files before it can enable or start a unit written just
        // now.
        result = fromProgram(systemctl_.daemonReload());
        if (!result.ok())
            return result;
        // Disabling is explicit, so installing again for start on demand undoes an earlier enable.
        return fromProgram(definition.autoStart ? systemctl_.enable(unit_) : systemctl_.disable(unit_));
    }

    ManagerResult unregisterService(const QString&) override
    {
        // Done while the unit file still exists. The result is left unchecked, so a failure here
        // does not stop the removal.
        systemctl_.disable(unit_);
        // A unit file that is already gone is no error, which lets an interrupted uninstall be
        // repeated.
        if (QFile::exists(unitPath()) && !QFile::remove(unitPath()))
            return {platform::ErrorAccessDenied, QString()};
        return fromProgram(systemctl_.daemonReload());
    }

    ManagerResult requestStart() override { return fromProgram(systemctl_.start(unit_)); }
    ManagerResult requestStop() override { return fromProgram(systemctl_.stop(unit_)); }

    // Whatever is not listed counts as stopped, including systemd's "inactive" and "failed", so
    // waiting for the end of a service that crashed succeeds.
    ServiceState queryState() override
    {
        const std::string state = systemctl_.activeState(unit_);
        if (state == "active" || state == "reloading")
            return ServiceRunning;
        if (state == "activating")
            return ServiceStartPending;
        if (state == "deactivating")
            return ServiceStopPending;
        return ServiceStopped;
    }

private:
    QString unitPath() const
    {
        return rootPath("/etc/systemd/system/") + QString::fromStdString(unit_);
    }

    std::string unit_;
    platform::Systemctl systemctl_;
};

class PidFileManager : public IServiceManager {
public:
    explicit PidFileManager(QStringList command) : command_(std::move(command)) {}

    ManagerResult registerService(const ServiceDefinition& definition) override
    {
        platform::InitScript script;
        script.name = definition.unitName.toStdString();
        script.description = definition.description.toStdString();
        script.command = toStd(definition.command);
        script.environment = rootEnvironment();
        // This value makes RunAsService take the detaching path when the script starts the
        // program.
        script.environment.emplace_back(kServiceManagerVariable, "pidfile");
        script.pidFile = servicePidFilePath().toStdString();
        script.stopTimeoutSeconds = definition.stopTimeoutSeconds;
        ManagerResult result =
            writeWholeFile(scriptPath(definition.unitName), platform::initScriptText(script), kExecutable);
        if (!result.ok())
            return result;
        const std::string etc = platform::systemPath("/etc");
        // Links left by an earlier install with start at boot are removed, so the new choice takes
        // effect.
        if (!definition.autoStart) {
            platform::removeRunLevelLinks(etc, script.name);
            return {};
        }
        return {platform::addRunLevelLinks(etc, script.name), QString()};
    }

    // The links go before the script, so none is left pointing to a missing file. The pid file is
    // removed only if stale.
    ManagerResult unregisterService(const QString& unitName) override
    {
        platform::removeRunLevelLinks(platform::systemPath("/etc"), unitName.toStdString());
        const QString script = scriptPath(unitName);
        if (QFile::exists(script) && !QFile::remove(script))
            return {platform::ErrorAccessDenied, QString()};
        platform::removeStalePidFile(servicePidFilePath().toStdString());
        return {};
    }

    ManagerResult requestStart() override
    {
        if (command_.isEmpty())
            return {serviceerror::kDoesNotExist, QString()};
        // The program detaches itself; it ends here once the service holds
        // its pid file, or with the reason it could not start.
        const platform::ProgramResult result = platform::runProgram(
            command_.front().toStdString(), toStd(command_.mid(1)), {{kServiceManagerVariable, "pidfile"}});
        if (result.exitCode == 0)
            return {};
        // The output may be empty; the caller then has kStartFailed without further detail.
        QString detail = QString::fromLocal8Bit(result.output.c_str()).trimmed();
        return {serviceerror::kStartFailed, detail};
    }

    // With no running process there is nothing to do, and that is success. Otherwise SIGTERM is
    // sent, which the service handles as a stop control; this returns without waiting, so callers
    // poll queryState for the end.
    ManagerResult requestStop() override
    {
        const platform::PidFileState state = inspectPidFile();
        if (state.kind != platform::PidFileState::Running)
            return {};
        return {platform::signalProcess(state.pid, SIGTERM), QString()};
    }

    ServiceState queryState() override
    {
        // A pid file that no live process holds is cleaned on the way.
        return inspectPidFile().kind == platform::PidFileState::Running ? ServiceRunning : ServiceStopped;
    }

private:
    static QString scriptPath(const QString& unitName) { return rootPath("/etc/init.d/") + unitName; }

    // A stale pid file that could be removed is reported as absent; one that could not stays
    // stale. Both count as not running for the callers.
    static platform::PidFileState inspectPidFile()
    {
        const std::string path = servicePidFilePath().toStdString();
        platform::PidFileState state = platform::inspectPidFile(path);
        if (state.kind == platform::PidFileState::Stale && platform::removeStalePidFile(path))
            state.kind = platform::PidFileState::Absent;
        return state;
    }

    // Program path first, then its arguments; requestStart needs it, and an empty list makes that
    // fail with kDoesNotExist.
    QStringList command_;
};

}  // namespace

// The systemd form needs just the unit name, since the command is in the unit file. The pid-file
// form starts the program itself and so needs the command, while its unit name comes with each
// register or unregister call.
std::unique_ptr<IServiceManager> makeServiceManager(ServiceManagerKind kind, const QStringList& command,
                                                    const QString& unitName)
{
    if (kind == ServiceManagerKind::Systemd)
        return std::make_unique<SystemdManager>(unitName);
    return std::make_unique<PidFileManager>(command);
}
