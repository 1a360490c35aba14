#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

// Runs one piece of the setup dialog's store work on a thread of its own
// while the window's thread goes on with its events, so the window repaints
// and its Cancel is heard. The work is given up when the user cancels, or
// when it shows no sign of life for the time limit (a server that takes the
// connection and never answers); time spent waiting for the person at the
// window does not count. Giving up sets the process's pause flag, which every
// transfer loop of the stores polls; the thread is joined when the task goes.
class StoreTask {
public:
    enum class Outcome { Done, Cancelled, TimedOut };
    static constexpr std::chrono::seconds kTimeLimit{30};

    explicit StoreTask(std::chrono::milliseconds limit = kTimeLimit);
    ~StoreTask();
    StoreTask(const StoreTask&) = delete;
    StoreTask& operator=(const StoreTask&) = delete;

    // Once per task, on the window's thread: returns when the work ended or
    // was given up.
    Outcome run(std::function<void()> work);
    void cancel();
    bool isRunning() const;

    // For the work's own thread (nothing happens on any other thread).
    // A transfer moved.
    static void signOfLife();
    // Clears the pause flag unless this work was given up.
    static void allowTransfers();
    // A test of whether this work was given up, usable from any thread.
    static std::function<bool()> givenUpTest();
    // While one lives, the work waits for the person at the window.
    class UserWait {
    public:
        UserWait();
        ~UserWait();
        UserWait(const UserWait&) = delete;
        UserWait& operator=(const UserWait&) = delete;
    };

    struct State;

private:
    std::chrono::milliseconds limit_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};
