/*
 * Starts a program again as root through pkexec and turns the outcome into an exit code and, where
 * pkexec refused, a message. rerunAsRoot leads the way: it checks the machine root, chooses the
 * command line by what actionCovers finds, keeps events running while the child lives, and lets
 * failureText explain the result. The machine root can reach the new process as an environment
 * entry or as an argument, which takeMachineRootArgument puts back into the environment.
 */
#include "setup/RootElevation.h"

#include "platform/MachineRoot.h"
#include "setup/SingleInstance.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>

#include <cstdio>

namespace rootelevation {

namespace {
constexpr int kNotAuthorized = 126;  // the password was not given
constexpr int kNoAgent = 127;        // no agent, or the authentication failed
// actionCovers reads no further than this, so an annotation past the first 65536 bytes is not
// found.
constexpr qint64 kActionFileCap = 64 * 1024;

// Waits for the process with the event loop running, so that a second start
// of the program is answered meanwhile.
void waitServing(QProcess& process)
{
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    // A process that has already ended emits finished no more, and the loop would then never quit.
    if (process.state() != QProcess::NotRunning)
        loop.exec();
}

}  // namespace

QStringList pkexecArguments(const QString& program, const QStringList& environment)
{
    // pkexec starts its command with a minimal environment, so env sets the entries again:
    // DISPLAY=:0 and /opt/x become "/usr/bin/env DISPLAY=:0 /opt/x".
    QStringList arguments{QStringLiteral("/usr/bin/env")};
    arguments << environment << program;
    return arguments;
}

QStringList passedEnvironment()
{
    QStringList entries;
    for (const char* name : {"DISPLAY", "XAUTHORITY", "MORLUX_ROOT"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty())
            entries << QString::fromLatin1(name) + '=' + value;
    }
    return entries;
}

bool actionCovers(const QString& actionFile, const QString& program)
{
    QFile file(actionFile);
    if (actionFile.isEmpty() || !file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.read(kActionFileCap);
    // This is a plain byte search, not XML parsing: the file must hold the annotation in exactly
    // this spelling and spacing.
    const QByteArray annotation = "<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                                  QFileInfo(program).canonicalFilePath().toUtf8() + "</annotate>";
    // A program that does not exist has an empty canonical path and must not match an empty
    // annotation.
    return !QFileInfo(program).canonicalFilePath().isEmpty() && text.contains(annotation);
}

QString failureText(int exitCode, const QString& programName, const QString& errors)
{
    // -1 is no code of pkexec's but rerunAsRoot's mark for one that was not found or did not
    // start.
    if (exitCode == -1)
        return programName + QStringLiteral(" changes machine settings and must run as root, but pkexec (polkit) is "
                                            "not installed, so no administrator's password can be asked for. Install "
                                            "polkit, or start ") +
               programName + QStringLiteral(" as root.");
    if (exitCode == kNotAuthorized)
        return programName + QStringLiteral(" was not opened: no administrator's password was given.");
    // 127 covers several failures, so pkexec's own words decide; this test has to stand before the
    // general one.
    if (exitCode == kNoAgent && errors.contains(QLatin1String("No authentication agent")))
        return programName + QStringLiteral(" was not opened: there is no polkit authentication agent in this "
                                            "session to ask for an administrator's password. Start one (most "
                                            "desktops do at login), or start ") +
               programName + QStringLiteral(" as root.");
    if (exitCode == kNoAgent)
        return programName + QStringLiteral(" was not opened: pkexec found no polkit authentication agent in this "
                                            "session to ask for an administrator's password, or the password was "
                                            "wrong.");
    // Other codes, such as 0 or 1, count as the program's own result and get no message.
    return {};
}

QString machineRootText(const QString& programName)
{
    const std::string root = platform::machineRootPrefix();
    const std::string reason = platform::untrustedMachineRootReason(root);
    if (reason.empty())
        return {};
    // Both values go in with a single arg call, so a "%2" inside the path is not taken for a place
    // marker.
    return programName + QStringLiteral(" was not opened: the machine root \"%1\" cannot be given to a program "
                                        "running as root, because %2. Use a machine root that only root can change.")
                             .arg(QString::fromStdString(root), QString::fromStdString(reason));
}

QStringList machineRootArguments()
{
    const QString root = qEnvironmentVariable("MORLUX_ROOT");
    if (root.isEmpty())
        return {};
    return {QStringLiteral("--machine-root"), root};
}

void takeMachineRootArgument(const QStringList& arguments)
{
    // The first occurrence counts, and one at the end of the list with no value after it is
    // ignored.
    const qsizetype at = arguments.indexOf(QStringLiteral("--machine-root"));
    if (at >= 0 && at + 1 < arguments.size())
        qputenv("MORLUX_ROOT", arguments.at(at + 1).toLocal8Bit());
}

int rerunAsRoot(const QString& program, const QString& actionFile, const QStringList& directArguments,
                SingleInstance* instance)
{
    // Checked before pkexec runs, so nobody is asked for a password only to be refused afterwards.
    if (const QString refused = machineRootText(QFileInfo(program).fileName()); !refused.isEmpty()) {
        std::fprintf(stderr, "%s\n", refused.toLocal8Bit().constData());
        std::fflush(stderr);
        QMessageBox::critical(nullptr, QApplication::applicationName(), refused);
        return 1;
    }
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    int exitCode = -1;
    QString errors;
    if (!pkexec.isEmpty()) {
        QProcess process;
        // Standard output goes straight through, while standard error is held back because
        // failureText needs to read it.
        process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        // A covered program is run directly and gets directArguments; otherwise env is run with
        // the passed variables, and directArguments are not used.
        const QStringList arguments = actionCovers(actionFile, program)
                                          ? QStringList{QFileInfo(program).canonicalFilePath()} + directArguments
                                          : pkexecArguments(program, passedEnvironment());
        process.start(pkexec, arguments);
        if (process.waitForStarted(-1)) {
            if (instance)
                instance->passRequestsTo(&process);
            waitServing(process);
            const QByteArray said = process.readAllStandardError();
            // The captured errors are repeated here, so they still reach the terminal once the
            // child has ended.
            std::fwrite(said.constData(), 1, static_cast<size_t>(said.size()), stderr);
            errors = QString::fromLocal8Bit(said);
            // A crashed child has no usable exit code; 1 keeps it apart from -1, which would be
            // reported as pkexec not being installed.
            if (process.exitStatus() == QProcess::NormalExit)
                exitCode = process.exitCode();
            else
                exitCode = 1;
        }
    }
    const QString name = QFileInfo(program).fileName();
    const QString text = failureText(exitCode, name, errors);
    if (!text.isEmpty()) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        std::fflush(stderr);
        QMessageBox::critical(nullptr, QApplication::applicationName(), text);
    }
    // The internal -1 does not leave this function: callers get 1 for it.
    return exitCode < 0 ? 1 : exitCode;
}

}  // namespace rootelevation
