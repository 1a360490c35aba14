#pragma once

#include <atomic>
#include <functional>
#include <thread>

// The console mode's answer to SIGINT, SIGTERM, SIGHUP and SIGQUIT (Ctrl-C,
// close, logoff and shutdown): a thread of its own waits for them, prints the
// quit message and sets the engine's stop flag. Build it before any other
// thread starts so that every thread inherits the blocked signal mask.
class ConsoleSignals {
public:
    ConsoleSignals();
    // The same signals, each calling onQuit instead (a managed service's stop).
    explicit ConsoleSignals(std::function<void()> onQuit);
    ~ConsoleSignals();
    ConsoleSignals(const ConsoleSignals&) = delete;
    ConsoleSignals& operator=(const ConsoleSignals&) = delete;

private:
    void waitLoop();

    std::function<void()> onQuit_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};
