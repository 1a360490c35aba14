#pragma once

#include "platform/BeneathFiles.h"

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

// Restored files, whole, checked and with their look, wait here unnamed until
// one flush of their filesystem (syncfs) makes a whole batch of them durable;
// only then does each take its name. A power cut at any point leaves the old
// file or the whole new one under a name, never a file whose bytes are still
// on their way, at the cost of one flush per batch instead of two per file.
// A thread of its own flushes and names, so the workers that add files never
// wait for a flush unless too many files wait already.
class DurableBatch {
public:
    enum class Outcome { Published, Failed, Cancelled };
    struct Entry {
        platform::PrivateFile file;
        std::string name;
        // Called once, on the batch's thread, after the file took its name
        // (or did not).
        std::function<void(Outcome, const QString& error)> done;
    };

    // A batch is flushed once it holds `files` files or `bytes` bytes, or
    // when its first file has waited a moment; add waits while `most` files
    // wait (each holds a descriptor).
    DurableBatch(size_t files, int64_t bytes, size_t most);
    ~DurableBatch();
    DurableBatch(const DurableBatch&) = delete;
    DurableBatch& operator=(const DurableBatch&) = delete;

    void add(Entry entry, int64_t bytes);
    // Returns once every file added has been named or dropped, and the names
    // too are durable. Files still waiting when the process's pause flag is
    // set are dropped (Cancelled).
    void publish();

private:
    void run();
    // Flushes, then names; a descriptor per filesystem named on.
    static std::map<dev_t, platform::UniqueFd> publishEntries(std::vector<Entry>& entries);

    std::mutex mutex_;
    std::condition_variable added_;    // a file came, or publish asked
    std::condition_variable changed_;  // room for files, or a batch was named
    std::vector<Entry> waiting_;
    std::map<dev_t, platform::UniqueFd> named_;  // names given since the last flush
    int64_t bytes_ = 0;
    bool busy_ = false;  // the thread names a batch
    bool flushAll_ = false;
    bool stop_ = false;
    const size_t maxFiles_;
    const int64_t maxBytes_;
    const size_t most_;
    std::thread thread_;
};
