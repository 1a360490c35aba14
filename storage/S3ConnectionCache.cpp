#include "storage/S3ConnectionCache.h"

namespace {

std::mutex& registryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<S3ConnectionCache*>& registry()
{
    static std::vector<S3ConnectionCache*> caches;
    return caches;
}

}  // namespace

S3ConnectionCache::S3ConnectionCache()
{
    std::lock_guard lock(registryMutex());
    registry().push_back(this);
}

S3ConnectionCache::~S3ConnectionCache()
{
    std::lock_guard lock(registryMutex());
    std::erase(registry(), this);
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
    std::vector<Multi> closing;
    {
        std::lock_guard lock(mutex_);
        closing.swap(idle_);
    }
}

void S3ConnectionCache::closeIdleEverywhere()
{
    std::lock_guard lock(registryMutex());
    for (S3ConnectionCache* cache : registry())
        cache->closeIdle();
}
