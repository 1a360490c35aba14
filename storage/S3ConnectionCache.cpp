/*
 * Lends idle curl multi handles out through leases, last returned first, and makes a new one when
 * none is idle. A lease's destructor pushes its handle back unless it was discarded, so the cache
 * must outlive its leases. Each cache is listed in a process-wide registry while it lives.
 */
#include "storage/S3ConnectionCache.h"

struct S3ConnectionCache::Registry {
    std::mutex mutex;
    std::vector<S3ConnectionCache*> caches;
};

std::shared_ptr<S3ConnectionCache::Registry> S3ConnectionCache::processRegistry()
{
    static const auto registry = std::make_shared<Registry>();
    return registry;
}

S3ConnectionCache::S3ConnectionCache() : registry_(processRegistry())
{
    std::lock_guard lock(registry_->mutex);
    registry_->caches.push_back(this);
}

S3ConnectionCache::~S3ConnectionCache()
{
    std::lock_guard lock(registry_->mutex);
    std::erase(registry_->caches, this);
}

S3ConnectionCache::Lease::~Lease()
{
    if (multi_)
        cache_.giveBack(std::move(multi_));
}

S3ConnectionCache::Lease S3ConnectionCache::take()
{
    std::unique_lock lock(mutex_);
    if (!idle_.empty()) {
        Multi multi = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(multi));
    }
    lock.unlock();
    return Lease(*this, Multi(curl_multi_init()));
}

void S3ConnectionCache::giveBack(Multi multi)
{
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(multi));
}

void S3ConnectionCache::closeIdle()
{
    // Declared outside the locked block, so the swapped-out handles are destroyed after mutex_ is
    // free.
    std::vector<Multi> closing;
    {
        std::lock_guard lock(mutex_);
        closing.swap(idle_);
    }
}

void S3ConnectionCache::closeIdleEverywhere()
{
    const std::shared_ptr<Registry> registry = processRegistry();
    // Each cache's destructor needs this lock, so no listed cache can go away during the loop.
    std::lock_guard lock(registry->mutex);
    for (S3ConnectionCache* cache : registry->caches)
        cache->closeIdle();
}
