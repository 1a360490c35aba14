/*
 * Runs a private smbd through one bash script, to which every action is a call with the server's
 * folder as argument. The constructor needs a test account and the Samba programs first, then
 * makes the password and the share, and starts the server on a port from freeLoopbackPort.
 * script() carries each command to the script and leaves its output in reason_ when it fails.
 * available_ is settled once by the constructor, while running_ follows stop() and start() and
 * decides whether the destructor still has a server to stop.
 */
#include "tests/support/SmbServer.h"

#include "tests/support/LoopVolume.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString scriptPath() { return QStringLiteral(MORLUX_SOURCE_DIR "/tests/support/smb_server.sh"); }

QString randomHex(int digits)
{
    // Padded to 16 digits, since a small number prints short: 0xab becomes "00000000000000ab". So
    // the result has exactly the digits asked for, up to 16.
    return QString::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0').left(digits);
}

}  // namespace

// The SMB client library keeps per-thread and global allocations for the
// life of a process; a leak check of a test program that talks to the server
// leaves them out and still reports the program's own.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libtalloc.so\nleak:libsmbclient.so\nleak:libgnutls.so\n";
}

int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // The port stays 0, so bind lets the kernel pick a free one and getsockname tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

SmbServer::SmbServer()
{
    if (!user_.made()) {
        reason_ = "no test account: " + user_.skipReason();
        return;
    }
    if (::access("/usr/sbin/smbd", X_OK) != 0 || ::access("/usr/bin/smbpasswd", X_OK) != 0) {
        reason_ = "smbd or smbpasswd is not installed (Debian samba)";
        return;
    }
    password_ = "p4ss " + randomHex(12) + "$'\"";
    QDir().mkpath(sharePath());
    // smbd works as the user, who must reach the share.
    TestUser::letThrough(sharePath());
    ::chown(sharePath().toLocal8Bit().constData(), user_.uid(), user_.gid());
    // The port is free only when it is looked up, and another program may take it before smbd
    // does, so a failed start tries again with a new one.
    for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
        port_ = freeLoopbackPort();
        running_ = script({"start", dir_.path() + "/server", QString::number(port_), user(), sharePath()},
                          password_.toUtf8() + '\n');
    }
    available_ = running_;
    if (!running_)
        reason_ = "smbd did not start: " + reason_;
}

SmbServer::~SmbServer()
{
    if (running_)
        script({"stop", dir_.path() + "/server"});
}

QString SmbServer::url(const QString& folder) const
{
    QString url = QStringLiteral("smb://127.0.0.1:%1/store").arg(port_);
    if (!folder.isEmpty())
        url += '/' + folder;
    return url;
}

bool SmbServer::stop()
{
    // A failed stop leaves running_ true, so the destructor tries once more.
    running_ = !script({"stop", dir_.path() + "/server"});
    return !running_;
}

bool SmbServer::start()
{
    running_ = script({"resume", dir_.path() + "/server"});
    return running_;
}

bool SmbServer::script(const QStringList& arguments, const QByteArray& input)
{
    SpawnedProcess process;
    if (!process.start("bash", QStringList{scriptPath()} + arguments))
        return false;
    if (!input.isEmpty())
        process.write(input);
    process.closeInput();
    const bool ok = process.finish(testsupport::kEventLimitMs);
    if (!ok)
        reason_ = QString::fromLocal8Bit(process.output());
    return ok;
}
