/*
 * Guards a program with a file lock and carries "raise" requests to the instance that holds it.
 * acquire takes the lock and then opens a local socket; a start that finds the lock taken sends
 * its request through that socket instead. Requests from the socket, and lines read by
 * takeRequestsFrom, both end in the anotherInstance signal, which passRequestsTo can write on to a
 * device. The sockets and the notifier report through signals, so the receiving side needs a
 * running event loop.
 */
#include "setup/SingleInstance.h"

#include <QByteArray>
#include <QDir>
#include <QIODevice>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The same line travels over the socket and the pipe; its newline marks where a request ends.
constexpr char kRaise[] = "raise\n";
constexpr char kDone[] = "ok\n";
constexpr int kTalkMs = 2000;
constexpr qsizetype kLineCap = 64;

// A folder that only this user may enter, with no link on the last step.
bool isPrivateFolder(const QByteArray& path)
{
    struct stat st {};
    // The mask 077 covers the group and other bits: mode 0700 leaves 0 and passes, 0750 leaves 050
    // and is refused.
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
    if (server_)
        server_->close();  // removes the socket file while the lock is still held
}

QString SingleInstance::runtimeFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateFolder(runtime))
        return QString::fromLocal8Bit(runtime);
    const QByteArray fallback = QDir::tempPath().toLocal8Bit() + "/morlux-" + QByteArray::number(::geteuid());
    // A folder that already exists is no failure here, because the check below decides whether it
    // may be used.
    if (::mkdir(fallback.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    // Someone else's folder (or a link) in the shared temporary folder is refused.
    return isPrivateFolder(fallback) ? QString::fromLocal8Bit(fallback) : QString();
}

bool SingleInstance::acquire(const QString& instanceId)
{
    static const QRegularExpression safeId(QStringLiteral("^[A-Za-z0-9-]{1,64}$"));
    const QString folder = runtimeFolder();
    // The id becomes part of a file name, so a slash or dot must not get in. Returning true here
    // leaves lock_ empty, so isFirst() stays false although the program may go on.
    if (folder.isEmpty() || !safeId.match(instanceId).hasMatch())
        return true;
    const QString base = folder + "/morlux-" + instanceId;
    // O_NOFOLLOW refuses a link in place of the lock file. O_CLOEXEC keeps the descriptor out of
    // programs started later; an flock belongs to the open file, so an inherited copy would hold
    // it after this process ended.
    platform::UniqueFd fd(
        ::open((base + ".lock").toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid())
        return true;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Only EWOULDBLOCK means that someone else holds the lock; on other errors the program
        // runs unguarded.
        if (errno != EWOULDBLOCK)
            return true;
        notifyRunning(base + ".socket");
        return false;
    }
    // The lock must be kept before listen runs, since listen removes whatever socket file it
    // finds.
    lock_ = std::move(fd);
    listen(base + ".socket");
    return true;
}

void SingleInstance::listen(const QString& socketPath)
{
    // Holding the lock, any socket file left there belongs to an instance that is gone.
    QLocalServer::removeServer(socketPath);
    server_ = std::make_unique<QLocalServer>();
    // Has to be set before listen, which creates the socket file with this access.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->setMaxPendingConnections(4);
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                // A line may arrive in pieces; an unfinished one stays buffered until the next
                // readyRead.
                if (!client->canReadLine())
                    return;
                if (client->readLine(64) == kRaise) {
                    // The answer goes out before the signal, so a slow slot does not use up the
                    // other start's waiting time.
                    client->write(kDone);
                    client->flush();
                    emit anotherInstance();
                }
                client->disconnectFromServer();
            });
        }
    });
    server_->listen(socketPath);
}

// Works without an event loop through three blocking waits of at most 2000 ms each, so a silent
// instance delays the caller by about 6 seconds at worst.
bool SingleInstance::notifyRunning(const QString& socketPath)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(kTalkMs))
        return false;
    socket.write(kRaise);
    if (!socket.waitForBytesWritten(kTalkMs))
        return false;
    // Waits for the answer, so that the running instance has acted when this one ends.
    const bool answered = socket.waitForReadyRead(kTalkMs) && socket.readAll().startsWith(kDone);
    socket.disconnectFromServer();
    return answered;
}

void SingleInstance::passRequestsTo(QIODevice* device)
{
    // With device as the context object, the connection ends when device is destroyed, and the
    // captured pointer is not used after that.
    connect(this, &SingleInstance::anotherInstance, device, [device] {
        if (device->isWritable())
            device->write(kRaise);
    });
}

// Does not take ownership of fd, which must stay open while the notifier is enabled.
void SingleInstance::takeRequestsFrom(int fd)
{
    input_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(input_.get(), &QSocketNotifier::activated, this, [this, fd] {
        char chunk[256];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (got <= 0) {
            // A pipe at its end stays readable, so an enabled notifier would fire again and again.
            input_->setEnabled(false);  // the user-side process is gone
            return;
        }
        pending_.append(chunk, got);
        // Reads need not match lines: "rai" followed by "se\nraise\n" gives no signal on the first
        // read and two on the second.
        for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
            const bool raise = pending_.left(end + 1) == kRaise;
            // Removed before the signal, so a slot that runs its own event loop cannot meet the
            // same line again.
            pending_.remove(0, end + 1);
            if (raise)
                emit anotherInstance();
        }
        // What is left here has no newline. Dropping it beyond 64 bytes keeps endless input
        // without line ends from growing the buffer.
        if (pending_.size() > kLineCap)
            pending_.clear();
    });
}
