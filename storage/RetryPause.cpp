#include "storage/RetryPause.h"

#include "foundation/state/EngineState.h"

#include <algorithm>
#include <thread>

namespace {

// How often a wait looks at the flags: a Cancel or a stop ends it well
// within what a person notices.
constexpr std::chrono::milliseconds kFlagPoll{10};

}  // namespace

RetryPause::RetryPause(std::chrono::milliseconds fixedWait) : fixedWait_(fixedWait) {}

bool RetryPause::wait(bool serverFailed)
{
    std::chrono::milliseconds length = fixedWait_;
    if (serverFailed) {
        length = nextServerWait_;
        nextServerWait_ = std::min(nextServerWait_ * 2, kLongestServerWait);
    }
    const auto end = std::chrono::steady_clock::now() + length;
    while (!isTransferBlocked()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kFlagPoll, end - now));
    }
    return false;
}
