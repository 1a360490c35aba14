/*
 * Starts the service executable as a child process in an adjusted environment, seeds and probes
 * registry keys, collects datagrams on a socket and kills a process named by a pid file at scope
 * end. runSvc hands its root to the child through the environment, whereas the registry helpers
 * take no root and act in the test process itself. DatagramListener keeps what it has read, so a
 * search can also succeed on a message taken earlier.
 */
#pragma once

// Runs the service program's command lines against a temporary machine root
// and listens where the service reports: a datagram socket standing in for
// the event log or for systemd's notification socket.

#include "tests/support/WaitUntil.h"
#include "foundation/Registry.h"
#include "foundation/Settings.h"
#include "platform/ServiceProcess.h"
#include "platform/UniqueFd.h"
#include "tests/support/TempMachineRoot.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace servicetest {

struct SvcRun {
    // Stays -1 when the program did not start, did not finish in time or crashed; after a crash
    // out and err still hold what it wrote.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// One command line of the service program, MORLUX_ROOT set to the root.
inline SvcRun runSvc(const TempMachineRoot& root, const QStringList& arguments,
                     const QStringList& extraEnvironment = {}, const QString& program = MORLUX_SVC_PATH)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MORLUX_ROOT", root.path());
    // A test run that is itself under a service manager would pass these on to the child;
    // extraEnvironment is applied afterwards, so a test can set them again on purpose.
    env.remove("NOTIFY_SOCKET");
    env.remove("INVOCATION_ID");
    env.remove("MORLUX_SERVICE_MANAGER");
    // Splits at the first '=' only: "A=b=c" sets A to b=c, and an entry without one gets an empty
    // value.
    for (const QString& entry : extraEnvironment)
        env.insert(entry.section('=', 0, 0), entry.section('=', 1));
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    SvcRun run;
    if (!process.waitForStarted(testsupport::kEventLimitMs) || !process.waitForFinished(60000))
        return run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

inline void writeSetting(const QString& name, const QString& text)
{
    RegistryKey key;
    key.create(QString::fromLatin1(settings::kSettingsKey));
    key.writeText(name, text);
}

inline void writeDwordSetting(const QString& name, uint32_t value)
{
    RegistryKey key;
    key.create(QString::fromLatin1(settings::kSettingsKey));
    key.writeDword(name, value);
}

inline bool keyExists(const QString& path)
{
    RegistryKey key;
    return key.open(path, KeyRead) == 0;
}

using testsupport::waitUntil;

// A bound AF_UNIX datagram socket in a folder of its own.
class DatagramListener {
public:
    DatagramListener() : path_(dir_.path() + "/socket")
    {
        socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = path_.toLocal8Bit();
        std::memcpy(address.sun_path, bytes.constData(), static_cast<size_t>(bytes.size()) + 1);
        bound_ = ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    bool bound() const { return bound_; }
    const QString& path() const { return path_; }

    // The next datagram within timeoutMs.
    std::optional<QByteArray> next(int timeoutMs)
    {
        pollfd fd{socket_.get(), POLLIN, 0};
        if (::poll(&fd, 1, timeoutMs) <= 0)
            return std::nullopt;
        // One recv takes one whole datagram; anything beyond 8192 bytes of it is cut off and lost,
        // and an empty datagram comes back as an empty array, not as nullopt.
        char buffer[8192];
        const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, 0);
        if (got < 0)
            return std::nullopt;
        QByteArray message(buffer, static_cast<int>(got));
        received_ << message;
        return message;
    }

    // Reads datagrams until one contains text; false when none came in time.
    bool waitFor(const QByteArray& text, int timeoutMs)
    {
        // A search for one text may already have read another on the way, so the stored messages
        // are looked through first; a text matched once matches again.
        for (const QByteArray& seen : received_)
            if (seen.contains(text))
                return true;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            const auto message = next(static_cast<int>(timeoutMs - timer.elapsed()));
            if (message && message->contains(text))
                return true;
        }
        return false;
    }

    const QList<QByteArray>& received() const { return received_; }

private:
    // Declared before path_, whose initializer needs it, and destroyed after socket_, so the
    // socket is closed before its folder is removed.
    QTemporaryDir dir_;
    QString path_;
    platform::UniqueFd socket_;
    bool bound_ = false;
    QList<QByteArray> received_;
};

// Kills a service a failed test left running, so that nothing outlives it.
class ServiceProcessGuard {
public:
    explicit ServiceProcessGuard(QString pidFile) : pidFile_(std::move(pidFile)) {}
    ~ServiceProcessGuard()
    {
        const platform::PidFileState state = platform::inspectPidFile(pidFile_.toStdString());
        if (state.kind == platform::PidFileState::Running) {
            ::kill(state.pid, SIGKILL);
            // SIGKILL does not wait for the process to go, hence the bounded wait until its pid
            // file is released.
            platform::waitForPidFileRelease(pidFile_.toStdString(), testsupport::kEventLimitMs);
        }
    }
    ServiceProcessGuard(const ServiceProcessGuard&) = delete;
    ServiceProcessGuard& operator=(const ServiceProcessGuard&) = delete;

private:
    QString pidFile_;
};

}  // namespace servicetest
