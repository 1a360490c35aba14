#pragma once

// What a test that makes a program start another one checks: which process
// runs the program at a path, as /proc tells it.

#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <csignal>
#include <sys/types.h>

namespace testsupport {

// The processes whose program's path passes the test.
template <typename Test>
QList<pid_t> runningProgramsWhere(Test test)
{
    QList<pid_t> found;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (number && test(QFileInfo("/proc/" + entry + "/exe").symLinkTarget()))
            found << pid;
    }
    return found;
}

inline QList<pid_t> runningPrograms(const QString& path)
{
    return runningProgramsWhere([&](const QString& program) { return program == path; });
}

// Ends every program run from below the folder.
inline void endProgramsBelow(const QString& folder)
{
    for (const pid_t pid : runningProgramsWhere([&](const QString& program) { return program.startsWith(folder + '/'); }))
        ::kill(pid, SIGKILL);
}

// The processes running the program at path on the machine root (any, when
// empty): tests running side by side start the build tree's same programs,
// each on a machine root of its own.
inline QList<pid_t> runningPrograms(const QString& path, const QString& machineRoot)
{
    QList<pid_t> found;
    const QByteArray variable = "MORLUX_ROOT=" + machineRoot.toLocal8Bit();
    for (const pid_t pid : runningPrograms(path)) {
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (machineRoot.isEmpty() || (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(variable)))
            found << pid;
    }
    return found;
}

// Waits for a start of the program at path on the machine root and ends it:
// true when it ran.
inline bool startedAndEnded(const QString& path, const QString& machineRoot = {})
{
    QList<pid_t> pids;
    waitUntil([&] { return !(pids = runningPrograms(path, machineRoot)).isEmpty(); }, kEventLimitMs);
    for (const pid_t pid : pids)
        ::kill(pid, SIGKILL);
    waitUntil([&] { return runningPrograms(path, machineRoot).isEmpty(); }, kEventLimitMs);
    return !pids.isEmpty();
}

}  // namespace testsupport
