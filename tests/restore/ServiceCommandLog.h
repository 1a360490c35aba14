#pragma once

// The pause and resume commands a service of the test's own process acted
// on, read back from the service's log.

#include "foundation/ServiceLog.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QStringList>

#include <chrono>
#include <thread>

// The commands since the last call, in order.
inline QStringList serviceCommands()
{
    static qsizetype seen = 0;
    QStringList commands;
    QDirIterator it(logFolder(), {"*.log"}, QDir::Files);
    while (it.hasNext()) {
        const QByteArray text = readFileBytes(it.next());
        if (!text.contains("command received"))
            continue;
        const QByteArray fresh = text.mid(seen);
        seen = text.size();
        for (const QByteArray& line : fresh.split('\n')) {
            if (line.contains("Pause command received"))
                commands << "pause";
            else if (line.contains("Resume command received"))
                commands << "resume";
        }
    }
    return commands;
}

// The service acts on the last command a moment after the client ended: the
// commands until a resume (or five seconds).
inline QStringList commandsUntilResume(QStringList commands = {})
{
    QElapsedTimer timer;
    timer.start();
    while ((commands.isEmpty() || commands.back() != "resume") && timer.elapsed() < testsupport::kEventLimitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        commands << serviceCommands();
    }
    return commands;
}
