#pragma once

// Polling helper shared by the tests that wait for another process or thread.

#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// How long a test waits for an event it checks: far above what any load
// delays it by, so only an event that never comes ends the wait there.
constexpr int kEventLimitMs = 5 * 60 * 1000;

// Polls the condition every 50 ms until it holds or the time is up.
inline bool waitUntil(const std::function<bool()>& condition, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

} // namespace testsupport
