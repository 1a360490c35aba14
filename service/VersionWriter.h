#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

class ICatalog;
class IStore;

// Writes the catalog's queued versions from a thread of its own for as long
// as it lives, so no store job and not the thread that feeds them waits for a
// commit: a batch as soon as the catalog says it is full or old enough, and
// what is left when it ends. Meanwhile the store groups its durability: the
// objects a batch names are made durable together just before the batch
// commits (the catalog asks the store), never after.
class VersionWriter {
public:
    VersionWriter(ICatalog* catalog, IStore* store);
    ~VersionWriter();
    VersionWriter(const VersionWriter&) = delete;
    VersionWriter& operator=(const VersionWriter&) = delete;

private:
    void run();

    ICatalog* catalog_;
    IStore* store_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    std::thread thread_;
};
