#include "service/CmdServer.h"

#include "foundation/Administrators.h"
#include "foundation/CommandPipe.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "platform/UnixGroups.h"
#include "service/ThreadHandoff.h"
#include "service/state/EngineState.h"

#include <QThreadPool>
#include <QtEndian>

namespace {

constexpr int kMessageSize = 4;
// The accept wait also looks at the engine's stop flag this often.
constexpr int kStopCheckMs = 250;
// A client that connects and sends nothing does not hold the socket longer.
constexpr int kReadTimeoutMs = 2000;

}  // namespace

CmdServer::CmdServer() = default;

CmdServer::~CmdServer()
{
    stop();
}

void CmdServer::stop()
{
    stopping_ = true;
    socket_.wake();
    wait();
    handoffAcquire(this);
    socket_.close();
}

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

void CmdServer::waitUntilListening(int timeoutMs) const
{
    for (int waited = 0; !setUp_ && waited < timeoutMs; waited += 10)
        QThread::msleep(10);
}

void CmdServer::run()
{
    const bool listening = createCommandPipe();
    setUp_ = true;
    if (listening)
        serveUntilStopped();
    socket_.close();
    // stop() touches the socket after wait(), whose ordering inside Qt the
    // thread sanitizer cannot see.
    handoffRelease(this);
}

void CmdServer::serveUntilStopped()
{
    EngineState& state = engineState();
    while (!state.stop && !stopping_) {
        int error = 0;
        const std::optional<platform::SocketConnection> client = socket_.accept(kStopCheckMs, &error);
        if (client) {
            serve(*client);
        } else if (error != 0) {
            ServiceLog::instance().write("Failed to connect to pipe," + numberText(error));
            QThread::msleep(100);
        }
        QThread::yieldCurrentThread();
    }
}

void CmdServer::serve(const platform::SocketConnection& client)
{
    const std::optional<platform::PeerCredentials> peer = client.peer();
    if (!peer || !isAllowedPeer(*peer)) {
        ServiceLog::instance().write("Command pipe: refused a client running as user " +
                                     (peer ? numberText(peer->uid) : QStringLiteral("(unknown)")));
        return;
    }
    QByteArray message;
    const std::optional<size_t> length = client.receive(&message, kMessageSize, kReadTimeoutMs, socket_.wakeFd());
    // Only a message of exactly four bytes is a command.
    if (length && *length == kMessageSize && message.size() == kMessageSize)
        execute(qFromLittleEndian<int32_t>(message.constData()));
}

bool CmdServer::isAllowedPeer(const platform::PeerCredentials& peer)
{
    // The groups the client had when it connected; the group database only
    // when the kernel cannot tell them.
    return isAdministrator(peer.uid, peer.gid, peer.groupsKnown ? peer.groups : platform::groupsOfUser(peer.uid));
}

void CmdServer::execute(int32_t command)
{
    ServiceLog& log = ServiceLog::instance();
    EngineState& state = engineState();
    switch (command) {
    case PipePause:
        log.write("Pause command received, data transfer will be stopped.");
        state.pause = true;
        writePause(true);
        break;
    case PipeResume:
        log.write("Resume command received, data transfer will be resumed.");
        state.pause = false;
        writePause(false);
        break;
    case PipeFastMode:
        log.write("Fast mode command received, switch to fast mode.");
        QThreadPool::globalInstance()->setMaxThreadCount(kFastThreads);
        writeSlowMode(false);
        break;
    case PipeSlowMode:
        log.write("Slow mode command received, switch to slow mode.");
        QThreadPool::globalInstance()->setMaxThreadCount(kSlowThreads);
        writeSlowMode(true);
        break;
    default:
        break;
    }
}
