/*
 * Reads the service program's command line and carries out the one action it asks for.
 * ParseCommandLine passes the arguments one by one to ParseParam, which fills the info object;
 * ProcessShellCommand then refuses credentials, applies the permitted name overrides and runs the
 * action. Its result is meant as the process exit code: 0 for success, otherwise a code derived
 * from the error. Parsing has to come first, since ProcessShellCommand reads the info object for
 * everything except the console arguments.
 */
#include "service/ServiceCommandLine.h"

#include "platform/SystemError.h"
#include "service/ServiceFramework.h"
#include "service/ServiceMessages.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>
#include <optional>

namespace {

void printError(const QString& text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

void wipe(QString& secret)
{
    // Overwritten first, because clear alone would give up the buffer with its characters still in
    // it.
    secret.fill(QChar(0));
    secret.clear();
}

// The valued switch "NAME:value", value kept as typed; nothing when the
// prefix does not match or no value follows it.
std::optional<QString> valueOf(const QString& text, const QString& prefix)
{
    // Only the text is upper-cased, so the prefix must be given in capitals. "sn:Abc" against
    // "SN:" yields "Abc", while a bare "SN:" yields nothing and leaves the setting untouched.
    if (text.size() <= prefix.size() || !text.toUpper().startsWith(prefix))
        return std::nullopt;
    return text.mid(prefix.size());
}

QString stateText(int state)
{
    switch (state) {
    case ServiceRunning: return QStringLiteral("running");
    case ServicePaused: return QStringLiteral("paused");
    case ServiceStartPending: return QStringLiteral("starting");
    case ServiceStopPending: return QStringLiteral("stopping");
    default: return QStringLiteral("stopped");
    }
}

}  // namespace

void CNTServiceCommandLineInfo::ParseParam(const QString& text, bool isSwitch, bool)
{
    if (!isSwitch)
        return;
    static const QList<std::pair<QStringList, int>> kActions{
        {{"start"}, StartService},
        {{"pause"}, PauseService},
        {{"continue"}, ContinueService},
        {{"stop"}, StopService},
        {{"install"}, InstallService},
        {{"remove", "uninstall"}, UninstallService},
        {{"debug", "app", "application", "console"}, RunInConsole},
        {{"help", "?"}, ShowHelp},
        {{"status"}, ShowStatus},
    };
    // Action names must match as a whole word, in any case. A later action replaces an earlier
    // one, so "-stop -start" starts the service.
    for (const auto& [names, code] : kActions) {
        if (names.contains(text, Qt::CaseInsensitive)) {
            action = code;
            return;
        }
    }
    if (text.compare(QLatin1String("silent"), Qt::CaseInsensitive) == 0) {
        silent = true;
    } else if (text.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0) {
        // Each prefix below includes its colon, so "SD:" does not catch "SDN:x" and the order of
        // these tests does not matter.
        autoStart = true;
    } else if (const auto value = valueOf(text, "T:")) {
        bool ok = false;
        const int number = value->toInt(&ok);
        // A value that is not a whole number counts as 0: "T:30" gives 30, "T:abc" gives 0.
        timeout = ok ? number : 0;
    } else if (const auto value = valueOf(text, "SCL:")) {
        serviceCommandLine = *value;
    } else if (const auto value = valueOf(text, "SD:")) {
        description = *value;
    } else if (const auto value = valueOf(text, "SN:")) {
        serviceName = *value;
    } else if (const auto value = valueOf(text, "SDN:")) {
        displayName = *value;
    } else if (const auto value = valueOf(text, "P:")) {
        password = *value;
    } else if (const auto value = valueOf(text, "U:")) {
        userName = *value;
    }
}

void parseServiceArguments(CNTServiceCommandLineInfo& info, const QStringList& arguments)
{
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // One leading sign is cut off, so "-stop" and "/stop" both arrive as "stop". A bare word
        // is passed on too, but ParseParam ignores it.
        const bool isSwitch = argument.startsWith('-') || argument.startsWith('/');
        info.ParseParam(isSwitch ? argument.mid(1) : argument, isSwitch, i + 1 == arguments.size());
    }
}

void CNTService::ParseCommandLine(CNTServiceCommandLineInfo& info)
{
    // The first argument is the program itself and is left out.
    parseServiceArguments(info, QCoreApplication::arguments().mid(1));
}

QString CNTService::runAsServiceFailure(int error)
{
    if (error != serviceerror::kNotStartedByManager)
        return formatError(MsgStartAction, error);
    return "MorluxSvc: " + errorAndText(error) +
           " Install and start it with \"MorluxSvc -install\" and \"MorluxSvc -start\", "
           "or run it in this console with \"MorluxSvc -d\".";
}

bool CNTService::installFromCommandLine(const CNTServiceCommandLineInfo& info, QString* message, int* error)
{
    // An installed service is stopped once, with the command line's
    // time-out, and removed before the installation replaces it.
    if (readServiceRegistration()) {
        // If the old service cannot be removed, nothing new is installed, and the message and
        // error are those of the removal.
        if (!Uninstall(message, error, info.timeout))
            return false;
    } else {
        cleanUpLocalData();
    }
    // The list starts afresh with the program alone; the extra arguments follow it. splitCommand
    // respects double quotes, so -a "b c" adds two arguments, not three.
    binaryPathName = QStringList{QCoreApplication::applicationFilePath()};
    if (allowCommandLineSCL && !info.serviceCommandLine.isEmpty())
        binaryPathName += QProcess::splitCommand(info.serviceCommandLine);
    // Without the switch, the start type set earlier stands, such as the one from the service's
    // constructor.
    if (info.autoStart)
        startType = 2;
    return Install(message, error);
}

int CNTService::showStatus(bool silent)
{
    int error = 0;
    const int state = QueryServiceState(&error);
    if (error != 0) {
        if (!silent)
            printError("MorluxSvc: " + errorAndText(error));
        return exitCodeOf(error);
    }
    // Silent mode holds back only the error text above; the state is printed regardless. Paused,
    // starting and stopping answer 0 as well, since only the stopped state gives 3.
    std::printf("%s is %s\n", displayName_.toLocal8Bit().constData(), stateText(state).toLatin1().constData());
    // As init scripts answer: 0 running, 3 not running.
    return state == ServiceStopped ? 3 : 0;
}

int CNTService::ProcessShellCommand(CNTServiceCommandLineInfo& info)
{
    // Every user can read a command line in the process list.
    if (!info.password.isEmpty()) {
        // Wiped before anything else happens, and refused even in silent mode with its message
        // shown. No action runs after a refusal.
        wipe(info.password);
        printError("MorluxSvc: passwords are not taken on the command line (-P:), where every user of the "
                   "machine can read them. The service runs as root and needs none.");
        return exitCodeOf(serviceerror::kInvalidParameter);
    }
    if (!info.userName.isEmpty()) {
        printError("MorluxSvc: the service runs as root; another account (-U:) is not supported.");
        return exitCodeOf(serviceerror::kInvalidParameter);
    }
    // An override counts only where the service allows it, and must be applied before the switch
    // below so that the action works with the new names.
    if (allowServiceName && !info.serviceName.isEmpty())
        serviceName_ = info.serviceName;
    if (allowDisplayName && !info.displayName.isEmpty()) {
        displayName_ = info.displayName;
        // The event log keeps its own source name, which has to follow the display name.
        eventLog_.setSourceName(displayName_);
    }
    if (allowDescription && !info.description.isEmpty())
        description_ = info.description;

    auto fail = [&](const QString& text, int error) {
        if (!info.silent)
            printError(text);
        return exitCodeOf(error);
    };
    int error = 0;
    switch (info.action) {
    case CNTServiceCommandLineInfo::RunAsService:
        if (RunAsService())
            return 0;
        // Fetched once, so that the text and the exit code speak of the same error.
        error = platform::lastError();
        return fail(runAsServiceFailure(error), error);
    case CNTServiceCommandLineInfo::StartService:
    case CNTServiceCommandLineInfo::PauseService:
    case CNTServiceCommandLineInfo::ContinueService:
    case CNTServiceCommandLineInfo::StopService: {
        static const ServiceStatusKind kKinds[] = {StatusKindStart, StatusKindPause, StatusKindContinue,
                                                   StatusKindStop};
        static const int kMessages[] = {MsgStartAction, MsgPauseAction, MsgContinueAction, MsgStopAction};
        // The offset from StartService picks from both tables, so the four action codes must be
        // consecutive and in the tables' order. StopService, the last, gives 3: StatusKindStop and
        // MsgStopAction.
        const int index = info.action - CNTServiceCommandLineInfo::StartService;
        if (SetServiceToStatus(kKinds[index], &error, info.timeout, kPollIntervalMs))
            return 0;
        return fail(formatError(kMessages[index], error, lastDetail()), error);
    }
    case CNTServiceCommandLineInfo::InstallService: {
        QString message;
        if (!installFromCommandLine(info, &message, &error))
            return fail(message, error);
        return 0;
    }
    case CNTServiceCommandLineInfo::UninstallService: {
        QString message;
        if (!Uninstall(&message, &error, info.timeout))
            return fail(message, error);
        return 0;
    }
    case CNTServiceCommandLineInfo::RunInConsole:
        try {
            RunInConsole(QCoreApplication::arguments().mid(1));
        } catch (const CNTServiceTerminateException& exception) {
            // The service body can end a console run by throwing this exception, whose exit code
            // is passed on unchanged; other exceptions are not caught here.
            return exitCodeOf(exception.exitCode);
        }
        return 0;
    case CNTServiceCommandLineInfo::ShowHelp:
        ShowHelp();
        return 0;
    case CNTServiceCommandLineInfo::ShowStatus:
        return showStatus(info.silent);
    default:
        return 0;
    }
}
