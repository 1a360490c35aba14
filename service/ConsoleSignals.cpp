/*
 * Takes the quit signals on a thread of its own as ordinary code, so onQuit_ may print and flush,
 * which a real signal handler must not do.
 */
#include "service/ConsoleSignals.h"

#include "foundation/state/EngineState.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <pthread.h>

namespace {

sigset_t quitSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&set, signal);
    return set;
}

}  // namespace

ConsoleSignals::ConsoleSignals()
    : ConsoleSignals([] {
          std::fputs("Signal to quit was received\n", stdout);
          std::fflush(stdout);
          engineState().stop = true;
      })
{
}

ConsoleSignals::ConsoleSignals(std::function<void()> onQuit) : onQuit_(std::move(onQuit))
{
    // The signals are blocked before the thread is made, because a new thread inherits the mask
    // and sigtimedwait needs them blocked.
    const sigset_t set = quitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { waitLoop(); });
}

ConsoleSignals::~ConsoleSignals()
{
    done_ = true;
    thread_.join();
}

void ConsoleSignals::waitLoop()
{
    const sigset_t set = quitSignals();
    // Without a signal the wait ends after 200 ms, so the loop sees done_ and the destructor's
    // join can return.
    const timespec slice{0, 200 * 1000 * 1000};
    while (!done_) {
        if (sigtimedwait(&set, nullptr, &slice) > 0)
            onQuit_();
    }
}
