#pragma once

#include "platform/CommandSocket.h"

#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace platform {
struct PeerCredentials;
}

// The thread that serves the command socket. Every connection is served on
// its own: one poll waits on the socket and on all open connections, so a
// client that connects and sends nothing delays nobody else.
//
// Wire form: each message is one 4-byte little-endian command, no reply. A
// client may send one command and close (pause, resume, fast, slow mode), or
// keep the connection and send more. PipePauseWhileConnected pauses for as
// long as that connection stays open: the pause ends when the client closes
// it, sends PipeResume on it, or dies (the kernel closes it then). A plain
// PipePause stays until a PipeResume on any connection; such a resume does not
// end the pauses held by open connections. A connection that holds no pause
// is closed after kIdleMs without a message.
//
// Clients other than root and the administrators group are refused at once.
// Root is always admitted; any other user holds at most kMaxClientsPerUser
// connections and all of them together at most kMaxClients, so no member can
// crowd out root or the other members.
class CmdServer : public QThread {
public:
    static constexpr int kFastThreads = 8;
    static constexpr int kSlowThreads = 2;
    static constexpr int kIdleMs = 2000;
    static constexpr size_t kMaxClients = 64;
    static constexpr size_t kMaxClientsPerUser = 4;

    CmdServer();
    ~CmdServer() override;
    CmdServer(const CmdServer&) = delete;
    CmdServer& operator=(const CmdServer&) = delete;

    // Wakes the thread, waits for it to end and removes the socket.
    void stop();
    // Waits up to timeoutMs until the socket listens (or could not be made).
    void waitUntilListening(int timeoutMs) const;

    static bool isAllowedPeer(const platform::PeerCredentials& peer);

protected:
    void run() override;

private:
    struct Client {
        platform::SocketConnection connection;
        std::chrono::steady_clock::time_point idleUntil;
        bool holdsPause = false;
        uid_t user = 0;
    };

    bool createCommandPipe();
    void serveUntilStopped();
    void admitWaitingClient();
    // The log line when a user's new connection may not be kept; empty when it may.
    QString refusalFor(uid_t user) const;
    // False when the client has gone (or its connection failed).
    bool serveMessages(Client& client);
    // Acts on one command from the client: the log line, the in-memory
    // change, the setting. Any other value does nothing.
    void execute(Client& client, int32_t command);
    void releaseHold(Client& client, const char* why);
    // The engine's pause flag from the plain pause and the held ones.
    void applyPause();
    int nextWaitMs() const;

    platform::CommandSocketServer socket_;
    std::vector<Client> clients_;
    bool plainPause_ = false;
    int heldPauses_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> setUp_{false};
};
