#pragma once

#include "platform/UniqueFd.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QIODevice;
class QLocalServer;
class QSocketNotifier;

// Keeps a program to one running instance per user and instance id. The first
// instance holds an exclusive flock on "<id>.lock" in the user's runtime
// folder for as long as it lives (the kernel lets go when the process ends,
// however it ends) and listens on the local socket "<id>.socket" beside it,
// open to its own user only. A later start finds the lock taken, tells the
// first instance through that socket, and is told to end.
//
// A program that runs itself again as root keeps the lock in its user-side
// process, which passes each request on to the elevated program through a
// pipe to that program's standard input.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // True: this is the first instance (or the lock could not be made at all,
    // in which case the program runs unguarded). False: another instance runs
    // and has been asked to come forward; this one must end.
    bool acquire(const QString& instanceId);
    bool isFirst() const { return lock_.valid(); }

    // $XDG_RUNTIME_DIR when it is a folder of this user's, closed to others;
    // else <temp>/morlux-<uid>, made 0700 when missing. Empty when neither
    // can be had safely.
    static QString runtimeFolder();

    // The user-side end: each request this instance is sent is also written
    // to device (the elevated program's input) while device is open.
    void passRequestsTo(QIODevice* device);
    // The elevated end: "raise" lines read from fd (a pipe) come as
    // anotherInstance too, until the pipe ends.
    void takeRequestsFrom(int fd);

signals:
    // Another start of the program asked the first instance to come forward.
    void anotherInstance();

private:
    void listen(const QString& socketPath);
    static bool notifyRunning(const QString& socketPath);

    platform::UniqueFd lock_;
    std::unique_ptr<QLocalServer> server_;
    std::unique_ptr<QSocketNotifier> input_;
    QByteArray pending_;
};
