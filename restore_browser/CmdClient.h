#pragma once

#include <cstdint>

// The client of the service's command socket: one command per connection.
class CmdClient {
public:
    virtual ~CmdClient() = default;
    // True when the 4 bytes were sent; a failure to connect is logged.
    bool send(int32_t command);
};

// Sends PipePause now and PipeResume when it goes, however the run ends.
class PauseGuard {
public:
    PauseGuard();
    ~PauseGuard();
    PauseGuard(const PauseGuard&) = delete;
    PauseGuard& operator=(const PauseGuard&) = delete;
};
