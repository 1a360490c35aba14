#pragma once

// A small desktop for the tray's tests: an Xvfb display, a session bus of
// the test's own (open to every local user, so that a tray run as another
// user can join), and the programs started on them. Everything listens on
// local sockets only and ends with the objects.

#include "tests/support/SpawnedProcess.h"
#include "tests/support/WaitUntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace traytest {

inline bool hasProgram(const QString& name) { return !QStandardPaths::findExecutable(name).isEmpty(); }

class XDisplay {
public:
    // whiteRoot: a white desktop rather than a black one, for pictures.
    bool start(bool whiteRoot = false, const QString& screen = QStringLiteral("720x420x24"))
    {
        // -noreset: left to itself the server resets whenever its last client
        // leaves, and drops a client that connects while it does; the tests
        // poll with short-lived clients while the program under test starts.
        QStringList arguments = {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
        if (whiteRoot)
            arguments << "-wr";
        if (!x_.start("Xvfb", arguments))
            return false;
        // The display number comes on a line of its own, maybe after warnings.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < testsupport::kEventLimitMs) {
            for (const QByteArray& line : x_.output().split('\n')) {
                bool ok = false;
                const int number = line.trimmed().toInt(&ok);
                if (ok && x_.output().contains(line + '\n')) {
                    name_ = ":" + QString::number(number);
                    return answers(number);
                }
            }
            x_.readUntil("\x01", 200);  // whatever comes within 200 ms
        }
        return false;
    }
    QString name() const { return name_; }

private:
    // A display the server named but does not serve is shown here, with the
    // server's own words, rather than as a program failing later.
    bool answers(int number) const
    {
        const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(number);
        for (const bool abstract : {true, false}) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + (abstract ? 1 : 0), path.constData(), path.size());
            const socklen_t size = offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + path.size();
            const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0;
            if (fd >= 0)
                ::close(fd);
            if (connected)
                return true;
        }
        std::fprintf(stderr, "Xvfb named display :%d but takes no connection there; it said:\n%s\n", number,
                     x_.output().constData());
        return false;
    }

    SpawnedProcess x_;
    QString name_;
};

class SessionBus {
public:
    bool start()
    {
        if (!dir_.isValid())
            return false;
        ::chmod(dir_.path().toLocal8Bit().constData(), 0755);
        const QString config = dir_.path() + "/bus.conf";
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" +
                   dir_.path().toUtf8() +
                   "/bus</listen>\n  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
        file.close();
        if (!bus_.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address=1"}))
            return false;
        if (!bus_.readUntil("\n", testsupport::kEventLimitMs))
            return false;
        address_ = QString::fromUtf8(bus_.output().trimmed().split('\n').first());
        ::chmod((dir_.path() + "/bus").toLocal8Bit().constData(), 0777);
        return address_.startsWith("unix:");
    }
    QString address() const { return address_; }

private:
    QTemporaryDir dir_;
    SpawnedProcess bus_;
    QString address_;
};

// <build>/screenshots, where the tests leave the pictures a person looks at.
inline QString screenshotFolder()
{
    QString build = QString::fromLocal8Bit(qgetenv("MORLUX_TEST_BINARY_DIR"));
    if (build.isEmpty())
        build = QCoreApplication::applicationDirPath() + "/..";
    const QString folder = build + "/screenshots";
    QDir().mkpath(folder);
    return folder;
}

// Waits for a condition while the test's own event loop keeps running.
template <typename Condition>
bool waitFor(Condition condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

}  // namespace traytest
