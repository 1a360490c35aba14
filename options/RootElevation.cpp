/*
 * Starts the program a second time through pkexec and waits for it to end. rerunAsRoot() builds
 * the command from passedEnvironment() and pkexecArguments(), then has failureText() turn the exit
 * code into a message, if there is one for it. The same text goes to standard error and into a
 * message box.
 */
#include "options/RootElevation.h"

#include "options/OptionsMessages.h"

#include <QProcess>
#include <QStandardPaths>

#include <cstdio>

namespace rootelevation {

namespace {
constexpr int kNotAuthorized = 126;  // the password was not given
constexpr int kNoAgent = 127;        // no agent, or the authentication failed
}  // namespace

QStringList pkexecArguments(const QString& program, const QStringList& environment)
{
    // pkexec gives the program a minimal environment, so env sets the entries again before it
    // starts the program, as in /usr/bin/env DISPLAY=:0 followed by the program's path.
    QStringList arguments{QStringLiteral("/usr/bin/env")};
    arguments << environment << program;
    return arguments;
}

QStringList passedEnvironment()
{
    QStringList entries;
    for (const char* name : {"DISPLAY", "XAUTHORITY", "MORLUX_ROOT"}) {
        const QString value = qEnvironmentVariable(name);
        // An unset variable and an empty one are both left out.
        if (!value.isEmpty())
            entries << QString::fromLatin1(name) + '=' + value;
    }
    return entries;
}

QString failureText(int exitCode)
{
    if (exitCode == -1)
        return QStringLiteral("The options change machine settings and must run as root, but pkexec (polkit) is not "
                              "installed, so no administrator's password can be asked for. Install polkit, or start "
                              "MorluxOptions as root.");
    if (exitCode == kNotAuthorized)
        return QStringLiteral("The options were not opened: no administrator's password was given.");
    if (exitCode == kNoAgent)
        return QStringLiteral("The options were not opened: pkexec found no polkit authentication agent in this "
                              "session to ask for an administrator's password, or the password was wrong.");
    // Other codes, 0 among them, give no text, so the caller shows nothing.
    return {};
}

int rerunAsRoot(const QString& program)
{
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    // Stays -1 when no pkexec is found, which failureText() has a message for.
    int exitCode = -1;
    if (!pkexec.isEmpty())
        exitCode = QProcess::execute(pkexec, pkexecArguments(program, passedEnvironment()));
    // QProcess::execute() returns -2 when the process cannot be started; it gets the same message
    // as a pkexec that was not found.
    if (exitCode == -2)
        exitCode = -1;  // pkexec could not be started
    const QString text = failureText(exitCode);
    if (!text.isEmpty()) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        // Flushed first, because the box then waits for the user.
        std::fflush(stderr);
        optionsmessages::show(nullptr, QMessageBox::Critical, text);
    }
    // An exit status cannot be negative, so -1 becomes 1, while 126, for example, is passed on
    // unchanged.
    return exitCode < 0 ? 1 : exitCode;
}

}  // namespace rootelevation
