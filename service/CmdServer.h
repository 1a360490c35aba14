#pragma once

#include "platform/CommandSocket.h"

#include <QThread>

#include <atomic>
#include <cstdint>

namespace platform {
struct PeerCredentials;
}

// The thread that serves the pause, resume, fast and slow commands on the
// command socket: one client at a time, one 4-byte command per connection,
// no reply. Clients other than root and the administrators group are refused.
class CmdServer : public QThread {
public:
    static constexpr int kFastThreads = 8;
    static constexpr int kSlowThreads = 2;

    CmdServer();
    ~CmdServer() override;
    CmdServer(const CmdServer&) = delete;
    CmdServer& operator=(const CmdServer&) = delete;

    // Wakes the thread, waits for it to end and removes the socket.
    void stop();
    // Waits up to timeoutMs until the socket listens (or could not be made).
    void waitUntilListening(int timeoutMs) const;

    // Acts on one command: the log line, the in-memory change, the setting.
    // Any other value does nothing.
    static void execute(int32_t command);
    static bool isAllowedPeer(const platform::PeerCredentials& peer);

protected:
    void run() override;

private:
    bool createCommandPipe();
    void serveUntilStopped();
    void serve(const platform::SocketConnection& client);

    platform::CommandSocketServer socket_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> setUp_{false};
};
