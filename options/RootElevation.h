#pragma once

#include <QString>
#include <QStringList>

// The options program changes machine settings and runs as root. Started by
// another user it runs itself again through pkexec, which asks for an
// administrator's password through the session's polkit agent; only the
// display, its authority file and the machine root are passed on.
namespace rootelevation {

// The pkexec arguments that start program as root with that environment.
QStringList pkexecArguments(const QString& program, const QStringList& environment);
// The environment entries passed on, from this process's environment.
QStringList passedEnvironment();
// What to tell the user when pkexec ended with exitCode (-1: it did not
// start); empty when there is nothing to tell.
QString failureText(int exitCode);
// Runs the program again as root and returns its exit code; tells the user
// when that is not possible.
int rerunAsRoot(const QString& program);

}  // namespace rootelevation
