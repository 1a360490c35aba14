#pragma once

#include "platform/BeneathFiles.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Restored files, whole, checked and with their look, wait here unnamed until
// one flush of their filesystem (syncfs) makes a whole batch of them durable;
// only then does each take its name. A power cut at any point leaves the old
// file or the whole new one under a name, never a file whose bytes are still
// on their way, at the cost of one flush per batch instead of two per file.
// Any thread may add; the thread that fills a batch publishes it.
class DurableBatch {
public:
    enum class Outcome { Published, Failed, Cancelled };
    struct Entry {
        platform::PrivateFile file;
        std::string name;
        // Called once, on the publishing thread, after the file took its name
        // (or did not).
        std::function<void(Outcome, const QString& error)> done;
    };

    // A batch is published when it holds this many files or bytes.
    DurableBatch(size_t files, int64_t bytes) : maxFiles_(files), maxBytes_(bytes) {}
    ~DurableBatch() { publish(); }

    void add(Entry entry, int64_t bytes);
    // Publishes what is waiting, then flushes again so that the names too
    // are durable. Files waiting when the process's pause flag is set are
    // dropped (Cancelled).
    void publish();

private:
    static void publishEntries(std::vector<Entry>& entries, bool syncNames);

    std::mutex mutex_;
    std::vector<Entry> waiting_;
    int64_t bytes_ = 0;
    const size_t maxFiles_;
    const int64_t maxBytes_;
};
