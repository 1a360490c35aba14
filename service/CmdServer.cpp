/*
 * Serves pause, resume and speed commands from local clients over a socket, on a thread of its
 * own. Each round of serveUntilStopped polls, serves the connected clients, drops closed or idle
 * ones and then admits at most one newcomer. A pause has two sources: plainPause_, set and cleared
 * by command, and heldPauses_, the number of connections holding one. applyPause joins them into
 * the engine's pause flag, so it must follow each change to either.
 */
#include "service/CmdServer.h"

#include "foundation/Administrators.h"
#include "foundation/CommandPipe.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/ThreadHandoff.h"
#include "foundation/state/EngineState.h"
#include "platform/UnixGroups.h"

#include <QThreadPool>
#include <QtEndian>

#include <poll.h>

namespace {

constexpr size_t kMessageSize = 4;
// The wait also looks at the engine's stop flag this often.
constexpr int kStopCheckMs = 250;
// Messages a client may have waiting that one round serves.
constexpr int kMessagesPerRound = 16;

using Clock = std::chrono::steady_clock;

}  // namespace

CmdServer::CmdServer() = default;

CmdServer::~CmdServer()
{
    stop();
}

// The flag is set before the wake-up, so the loop finds it set however it leaves the poll. The
// socket is closed here only after wait(), when the server thread no longer uses it.
void CmdServer::stop()
{
    stopping_ = true;
    socket_.wake();
    wait();
    handoffAcquire(this);
    socket_.close();
}

// The mode 0660 lets only the socket's owner and group connect, and each client is checked again
// when admitted. A failure is logged and leaves the service running without commands.
bool CmdServer::createCommandPipe()
{
    const auto admins = platform::groupIdOf(readAdministratorsGroup().toStdString());
    const int error = socket_.listen(commandPipePath().toStdString(), 0660, admins);
    if (error != 0) {
        ServiceLog::instance().write("Failed to create pipe, pause function will not be functional:" +
                                     numberText(error));
        return false;
    }
    return true;
}

// Returns in silence on timeout as well. It sleeps in steps of 10 ms, so a timeout of 25 means up
// to three sleeps, about 30 ms.
void CmdServer::waitUntilListening(int timeoutMs) const
{
    for (int waited = 0; !setUp_ && waited < timeoutMs; waited += 10)
        QThread::msleep(10);
}

void CmdServer::run()
{
    const bool listening = createCommandPipe();
    // Set whether or not listening succeeded, so that waitUntilListening does not sit out its full
    // timeout after a failure.
    setUp_ = true;
    if (listening)
        serveUntilStopped();
    // Pauses held by connections end with the server.
    for (Client& client : clients_)
        releaseHold(client, "the command pipe closes");
    clients_.clear();
    socket_.close();
    // stop() touches the socket after wait(), whose ordering inside Qt the
    // thread sanitizer cannot see.
    handoffRelease(this);
}

// The poll must wake in time for the next idle deadline. A client with 90 ms left gives 90, one
// with 4000 ms left gives 250, and one already overdue gives 0. Clients that hold a pause have no
// deadline and are passed over.
int CmdServer::nextWaitMs() const
{
    int wait = kStopCheckMs;
    const Clock::time_point now = Clock::now();
    for (const Client& client : clients_) {
        if (client.holdsPause)
            continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(client.idleUntil - now).count();
        wait = std::min<int>(wait, static_cast<int>(std::max<int64_t>(left, 0)));
    }
    return wait;
}

void CmdServer::serveUntilStopped()
{
    EngineState& state = engineState();
    // Takes over a pause already in force. Without this, the first applyPause would work from a
    // false plainPause_ and could end it.
    plainPause_ = state.pause;
    std::vector<int> fds;
    std::vector<short> events;
    while (!state.stop && !stopping_) {
        // The order fixes the indexes used below: events[0] is the listening socket, events[1] the
        // wake-up, and events[i + 2] belongs to clients_[i].
        fds.assign({socket_.fd(), socket_.wakeFd()});
        for (const Client& client : clients_)
            fds.push_back(client.connection.fd());
        if (!platform::waitForAnyReadable(fds, nextWaitMs(), &events)) {
            ServiceLog::instance().write("Failed to connect to pipe," + numberText(errno));
            QThread::msleep(100);
            continue;
        }
        // Leaves the clients as they are; run() releases their holds after the loop.
        if (events[1] & POLLIN)
            break;
        // Clients first: those admitted below were not in this poll.
        const Clock::time_point now = Clock::now();
        // Closes the gaps in place. With A, B and C where B has closed, A stays in slot 0, C moves
        // from 2 to 1, kept ends at 2 and the erase below cuts off the rest. Nothing may be added
        // to clients_ during this loop, or the indexes into events would no longer fit.
        size_t kept = 0;
        for (size_t i = 0; i < clients_.size(); ++i) {
            Client& client = clients_[i];
            bool alive = true;
            // Any event counts, not only POLLIN, so that a hang-up or error also gets to
            // serveMessages, which finds out whether the connection is closed.
            if (events[i + 2] != 0)
                alive = serveMessages(client);
            else if (!client.holdsPause && now >= client.idleUntil)
                alive = false;
            // The hold must be released before the client is erased, or heldPauses_ would stay too
            // high and the pause would never end. For an idle client this does nothing, since only
            // clients without a hold time out.
            if (!alive)
                releaseHold(client, "its client closed the connection");
            else if (kept != i)
                clients_[kept] = std::move(client);
            if (alive)
                ++kept;
        }
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(kept), clients_.end());
        // Further waiting clients keep the socket readable, so the next poll returns at once for
        // them.
        if (events[0] & POLLIN)
            admitWaitingClient();
    }
}

// A missing connection with error 0 means nobody is waiting any more and is not logged. A refused
// connection is dropped with the local variable that owns it.
void CmdServer::admitWaitingClient()
{
    int error = 0;
    std::optional<platform::SocketConnection> connection = socket_.acceptNow(&error);
    if (!connection) {
        if (error != 0) {
            ServiceLog::instance().write("Failed to connect to pipe," + numberText(error));
            QThread::msleep(100);
        }
        return;
    }
    const std::optional<platform::PeerCredentials> peer = connection->peer();
    if (!peer || !isAllowedPeer(*peer)) {
        ServiceLog::instance().write("Command pipe: refused a client running as user " +
                                     (peer ? numberText(peer->uid) : QStringLiteral("(unknown)")));
        return;
    }
    if (const QString refusal = refusalFor(peer->uid); !refusal.isEmpty()) {
        ServiceLog::instance().write(refusal);
        return;
    }
    // The idle time starts at admission, so a client that never sends anything is dropped too.
    clients_.push_back({std::move(*connection), Clock::now() + std::chrono::milliseconds(kIdleMs), false, peer->uid});
}

// An empty text means admitted. The newcomer is not yet in clients_, hence >=: a user who already
// has kMaxClientsPerUser connections is refused the next one. Root's connections do not count
// towards the total for others.
QString CmdServer::refusalFor(uid_t user) const
{
    if (user == 0)
        return {};
    size_t others = 0;
    size_t own = 0;
    for (const Client& client : clients_) {
        others += client.user != 0 ? 1 : 0;
        own += client.user == user ? 1 : 0;
    }
    const QString always = QStringLiteral("; root is always served)");
    if (own >= kMaxClientsPerUser)
        return "Command pipe: user " + numberText(user) + " has too many open connections, one is refused (at most " +
               numberText(int64_t(kMaxClientsPerUser)) + " a user" + always;
    if (others >= kMaxClients)
        return "Command pipe: too many open connections, one is refused (users other than root hold " +
               numberText(int64_t(kMaxClients)) + always;
    return {};
}

// The cap keeps one busy client from holding up the rest; what is left in its socket is served in
// the next round. False means only that the connection is closed.
bool CmdServer::serveMessages(Client& client)
{
    for (int i = 0; i < kMessagesPerRound; ++i) {
        QByteArray message;
        bool closed = false;
        const std::optional<size_t> length = client.connection.receiveNow(&message, kMessageSize, &closed);
        if (closed)
            return false;
        if (!length)
            break;
        // Any message puts off the idle deadline, even one of the wrong length.
        client.idleUntil = Clock::now() + std::chrono::milliseconds(kIdleMs);
        // Only a message of exactly four bytes is a command.
        if (*length == kMessageSize && message.size() == qsizetype(kMessageSize))
            execute(client, qFromLittleEndian<int32_t>(message.constData()));
    }
    return true;
}

// Does nothing without a hold, so each hold lowers the count exactly once, whether it ends by
// resume, by disconnection or with the server.
void CmdServer::releaseHold(Client& client, const char* why)
{
    if (!client.holdsPause)
        return;
    client.holdsPause = false;
    --heldPauses_;
    ServiceLog::instance().write(QStringLiteral("A pause ends: ") + QString::fromLatin1(why) + ".");
    applyPause();
}

// With two holds and no plain pause, the first release leaves a count of 1 and the engine stays
// paused; the second brings it to 0 and transfer resumes. The line is logged only at that change.
void CmdServer::applyPause()
{
    EngineState& state = engineState();
    const bool paused = plainPause_ || heldPauses_ > 0;
    if (state.pause != paused && !paused)
        ServiceLog::instance().write("No pause is left, data transfer will be resumed.");
    state.pause = paused;
}

bool CmdServer::isAllowedPeer(const platform::PeerCredentials& peer)
{
    // The groups the client had when it connected; the group database only
    // when the kernel cannot tell them.
    return isAdministrator(peer.uid, peer.gid, peer.groupsKnown ? peer.groups : platform::groupsOfUser(peer.uid));
}

void CmdServer::execute(Client& client, int32_t command)
{
    ServiceLog& log = ServiceLog::instance();
    switch (command) {
    case PipePause:
        log.write("Pause command received, data transfer will be stopped.");
        plainPause_ = true;
        applyPause();
        // Only the plain pause is written to the settings; a held one lasts no longer than its
        // connection.
        writePause(true);
        break;
    case PipePauseWhileConnected:
        // A repeated command from the same client adds no second hold, as one release must be
        // enough to undo it.
        if (!client.holdsPause) {
            log.write("Pause command received for as long as its client stays connected, data transfer will be "
                      "stopped.");
            client.holdsPause = true;
            ++heldPauses_;
            applyPause();
        }
        break;
    case PipeResume:
        log.write("Resume command received, data transfer will be resumed.");
        // A client with a hold gives up just that hold. If a plain pause is in force too, the
        // engine stays paused until a second resume, which takes the other branch. There the holds
        // of other clients still keep the pause.
        if (client.holdsPause) {
            releaseHold(client, "its client resumed");
        } else {
            plainPause_ = false;
            applyPause();
            writePause(false);
        }
        break;
    case PipeFastMode:
        log.write("Fast mode command received, switch to fast mode.");
        // Takes effect at once without a restart, and jobs already running are not interrupted.
        QThreadPool::globalInstance()->setMaxThreadCount(kFastThreads);
        writeSlowMode(false);
        break;
    case PipeSlowMode:
        log.write("Slow mode command received, switch to slow mode.");
        QThreadPool::globalInstance()->setMaxThreadCount(kSlowThreads);
        writeSlowMode(true);
        break;
    // An unknown command is ignored and the connection stays open.
    default:
        break;
    }
}
