#pragma once

// Serves the pause, resume, fast and slow commands. Until the command pipe
// exists it only resets the stored pause setting.
class CmdServer {
public:
    CmdServer() = default;
    ~CmdServer() = default;
    CmdServer(const CmdServer&) = delete;
    CmdServer& operator=(const CmdServer&) = delete;

    void start() {}
};
