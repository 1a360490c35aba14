#include "service/VersionWriter.h"

#include "catalog/ICatalog.h"
#include "storage/IStore.h"

#include <chrono>

namespace {

// How often the writer asks whether a batch is due.
constexpr auto kPoll = std::chrono::milliseconds(50);

}  // namespace

VersionWriter::VersionWriter(ICatalog* catalog, IStore* store) : catalog_(catalog), store_(store)
{
    if (store_)
        store_->setGroupedDurability(true);
    catalog_->setObjectStore(store_);
    thread_ = std::thread([this] { run(); });
}

VersionWriter::~VersionWriter()
{
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
    catalog_->flushVersions();
    // Objects stored after the last batch (their versions come with a later
    // flush) are made durable before the store stops grouping.
    if (store_)
        store_->setGroupedDurability(false);
    catalog_->setObjectStore(nullptr);
}

void VersionWriter::run()
{
    std::unique_lock lock(mutex_);
    while (!ending_) {
        wake_.wait_for(lock, kPoll);
        if (ending_)
            break;
        lock.unlock();
        catalog_->flushIfFull();
        lock.lock();
    }
}
