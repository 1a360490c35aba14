#pragma once

#include "platform/CommandSocket.h"

#include <QByteArray>

#include <cstdint>

// The client of the service's command socket: one command per connection.
class CmdClient {
public:
    virtual ~CmdClient() = default;
    // True when the 4 bytes were sent; a failure to connect is logged.
    bool send(int32_t command);
};

// The 4 bytes of a command as the socket carries them.
QByteArray commandMessage(int32_t command);

// Pauses the service for as long as it lives: PipePauseWhileConnected on a
// connection it keeps open, PipeResume on it when it goes. Should the process
// die first, its connection closes and the service ends the pause itself.
class PauseGuard {
public:
    PauseGuard();
    ~PauseGuard();
    PauseGuard(const PauseGuard&) = delete;
    PauseGuard& operator=(const PauseGuard&) = delete;

private:
    platform::CommandSocketClient connection_;
};
