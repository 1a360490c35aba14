#pragma once

// The real MorluxSvc in its console mode on the current machine root, for as
// long as the object lives; stopped with SIGTERM (killed when it does not go).

#include "tests/support/WaitUntil.h"

#include <QProcess>
#include <QString>

#include <csignal>
#include <functional>

class RunningService {
public:
    // inChild: run in the child before the service starts (limits, signal
    // dispositions), when given.
    explicit RunningService(const QString& servicePath, const QString& machineRoot,
                            const std::function<void()>& inChild = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("MORLUX_ROOT", machineRoot);
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (inChild)
            process_.setChildProcessModifier(inChild);
        process_.start(servicePath, {"-d"});
        process_.waitForStarted();
    }
    ~RunningService()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        if (!process_.waitForFinished(testsupport::kEventLimitMs))
            process_.kill();
    }
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    bool started() const { return process_.state() != QProcess::NotRunning; }

private:
    QProcess process_;
};
