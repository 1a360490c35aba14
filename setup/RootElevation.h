#pragma once

#include <QString>
#include <QStringList>

class SingleInstance;

// The setup and options programs change machine settings and run as root.
// Started by another user, a program runs itself again through pkexec, which
// asks for an administrator's password through the session's polkit agent.
// Where the program's own polkit action is installed for its path, pkexec
// runs it directly under that action (which keeps the display); otherwise it
// runs it through env with only the display, its authority file and the
// machine root passed on.
namespace rootelevation {

// The pkexec arguments that start program as root with that environment.
QStringList pkexecArguments(const QString& program, const QStringList& environment);
// The environment entries passed on, from this process's environment.
QStringList passedEnvironment();
// True when the polkit action file names program as the path it runs.
bool actionCovers(const QString& actionFile, const QString& program);
// What to tell the user when pkexec ended with exitCode (-1: it did not
// start) having written errors; empty when there is nothing to tell.
// programName is the program's file name ("MorluxSetup").
QString failureText(int exitCode, const QString& programName, const QString& errors = QString());
// Why this process's machine root cannot be given to the program run as
// root (one another user could change); empty when it can.
QString machineRootText(const QString& programName);
// "--machine-root <path>" of this process's machine root, for a program run
// directly under its polkit action, which passes on no environment; empty for
// the real root.
QStringList machineRootArguments();
// Takes the machine root from those arguments, when they are there.
void takeMachineRootArgument(const QStringList& arguments);
// Runs the program again as root and returns its exit code; tells the user
// when that is not possible, also when the machine root cannot go along. actionFile: the program's polkit action, when
// it has one; directArguments are given to the program on that road.
// instance: the user's instance lock, when this process holds it; it is
// served while the program runs, and its requests are passed on to it.
int rerunAsRoot(const QString& program, const QString& actionFile = QString(),
                const QStringList& directArguments = QStringList(), SingleInstance* instance = nullptr);

}  // namespace rootelevation
