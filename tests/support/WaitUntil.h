#pragma once

// Polling helper shared by the tests that wait for another process or thread.

#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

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
