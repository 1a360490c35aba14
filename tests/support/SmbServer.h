#pragma once

#include "tests/support/TestUser.h"

#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

// A real SMB server for one test: Debian's smbd started by
// tests/support/smb_server.sh on a free loopback port, with its own
// configuration and state, one share "store" and one user made for the test
// (a local system account and an SMB password given on standard input).
// Stopped, and the user removed, when the object goes. Needs root and smbd;
// when either is missing, available() is false and skipReason() says why.
class SmbServer {
public:
    SmbServer();
    ~SmbServer();
    SmbServer(const SmbServer&) = delete;
    SmbServer& operator=(const SmbServer&) = delete;

    bool available() const { return available_; }
    QString skipReason() const { return reason_; }

    // "smb://127.0.0.1:<port>/store" followed by "/" + folder when given.
    QString url(const QString& folder = {}) const;
    QString user() const { return user_.name(); }
    QString password() const { return password_; }
    uid_t uid() const { return user_.uid(); }
    int port() const { return port_; }
    // The local folder behind the share.
    QString sharePath() const { return dir_.path() + "/share"; }

    // Stops the server and starts it again with the same setup.
    bool stop();
    bool start();

private:
    bool script(const QStringList& arguments, const QByteArray& input = {});

    QTemporaryDir dir_;
    TestUser user_;
    QString password_;
    int port_ = 0;
    QString reason_;
    bool available_ = false;  // set up once
    bool running_ = false;
};

// A port on 127.0.0.1 nobody listens on right now.
int freeLoopbackPort();

#define SKIP_UNLESS_SMB(server)                                                   \
    do {                                                                          \
        if (!(server).available())                                                \
            GTEST_SKIP() << "needs smbd: " << (server).skipReason().toStdString(); \
    } while (0)
