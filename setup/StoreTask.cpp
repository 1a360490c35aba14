/*
 * Runs work on a second thread while a local event loop on the caller's thread checks every 20 ms
 * for its end, a cancel or too long a silence. Both threads share a State, which the worker also
 * finds through a thread-local pointer, so the static calls need no task object. Giving up only
 * raises flags; the thread is joined in run when the work is done, otherwise in the destructor.
 */
#include "setup/StoreTask.h"

#include "foundation/state/EngineState.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <mutex>

// Held by shared pointers, because a test from givenUpTest may outlive the task.
struct StoreTask::State {
    std::mutex mutex;  // orders giving up against clearing the pause flag
    std::atomic<bool> done{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> givenUp{false};
    // A count rather than a flag, so that waits may nest.
    std::atomic<int> userWaits{0};
    std::atomic<std::chrono::steady_clock::rep> lastSign{0};

    void touch() { lastSign = std::chrono::steady_clock::now().time_since_epoch().count(); }
    void giveUp()
    {
        std::lock_guard lock(mutex);
        givenUp = true;
        engineState().pause = true;
    }
};

namespace {

thread_local std::shared_ptr<StoreTask::State> current;

}  // namespace

StoreTask::StoreTask(std::chrono::milliseconds limit) : limit_(limit) {}

StoreTask::~StoreTask()
{
    if (!thread_.joinable())
        return;
    if (!state_->done)
        state_->giveUp();
    // The work may be waiting for a call on this thread; it is answered at
    // once now that the work was given up.
    while (!state_->done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    thread_.join();
}

StoreTask::Outcome StoreTask::run(std::function<void()> work)
{
    state_ = std::make_shared<State>();
    state_->touch();
    thread_ = std::thread([state = state_, work = std::move(work)] {
        current = state;
        try {
            work();
        } catch (...) {
            // The work reports its own failures; nothing may leave the thread.
        }
        current.reset();
        state->done = true;
    });
    QEventLoop loop;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, &loop, [this, &loop] {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        if (state_->userWaits > 0)
            state_->touch();
        const auto quiet = std::chrono::steady_clock::duration(now - state_->lastSign);
        if (state_->done || state_->cancelled || quiet > limit_)
            loop.quit();
    });
    watch.start();
    loop.exec();
    watch.stop();
    // Checked before the cancel flag: work that finished just as the user cancelled still counts
    // as Done.
    if (state_->done) {
        thread_.join();
        return Outcome::Done;
    }
    // The thread may still be running after this; the destructor waits for it.
    state_->giveUp();
    return state_->cancelled ? Outcome::Cancelled : Outcome::TimedOut;
}

void StoreTask::cancel()
{
    if (state_)
        state_->cancelled = true;
}

bool StoreTask::isRunning() const { return state_ && !state_->done && !state_->givenUp; }

void StoreTask::signOfLife()
{
    if (current)
        current->touch();
}

void StoreTask::allowTransfers()
{
    if (!current) {
        engineState().pause = false;
        return;
    }
    // Without the lock, the work could see givenUp as false, giveUp could then set the pause, and
    // the work would clear it again.
    std::lock_guard lock(current->mutex);
    if (!current->givenUp)
        engineState().pause = false;
}

std::function<bool()> StoreTask::givenUpTest()
{
    // Copied here because current is thread-local: the test may run on another thread, where it
    // would name a different task or none.
    std::shared_ptr<State> state = current;
    return [state] { return state && state->givenUp.load(); };
}

StoreTask::UserWait::UserWait()
{
    if (current)
        ++current->userWaits;
}

StoreTask::UserWait::~UserWait()
{
    if (current) {
        // The sign comes before the count drops; otherwise the watch could see no wait and a time
        // from before it, and give up at once.
        current->touch();
        --current->userWaits;
    }
}
