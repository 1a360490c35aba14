#pragma once

// What a test that makes a program start another one checks: which process
// runs the program at a path, as /proc tells it.

#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <csignal>
#include <sys/types.h>

namespace testsupport {

inline QList<pid_t> runningPrograms(const QString& path)
{
    QList<pid_t> found;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (number && QFileInfo("/proc/" + entry + "/exe").symLinkTarget() == path)
            found << pid;
    }
    return found;
}

// Waits for a start of the program at path and ends it: true when it ran.
inline bool startedAndEnded(const QString& path, int timeoutMs = 15000)
{
    QList<pid_t> pids;
    waitUntil([&] { return !(pids = runningPrograms(path)).isEmpty(); }, timeoutMs);
    for (const pid_t pid : pids)
        ::kill(pid, SIGKILL);
    waitUntil([&] { return runningPrograms(path).isEmpty(); }, 5000);
    return !pids.isEmpty();
}

}  // namespace testsupport
