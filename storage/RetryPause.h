#pragma once

#include <chrono>

// The waits between the attempts of one retried store request. After a
// server error (a 5xx answer, a cut connection, a time-out) the waits grow,
// 100 ms doubling up to 5 s, so that the attempts outlast an outage of some
// seconds; after any other failure the request's own fixed wait applies. A
// wait ends at once when transfer becomes blocked (pause or stop).
class RetryPause {
public:
    static constexpr std::chrono::milliseconds kFirstServerWait{100};
    static constexpr std::chrono::milliseconds kLongestServerWait{5000};

    explicit RetryPause(std::chrono::milliseconds fixedWait = std::chrono::milliseconds(0));

    // Waits before the next attempt; false when transfer is blocked before
    // or during the wait.
    bool wait(bool serverFailed);

private:
    std::chrono::milliseconds fixedWait_;
    std::chrono::milliseconds nextServerWait_ = kFirstServerWait;
};
