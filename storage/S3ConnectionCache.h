#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <vector>

// The open connections of one store, kept for its next requests. They live in
// libcurl multi handles: a request takes one that is idle (or a new one),
// adds its own easy handle, and the lease gives the multi handle back when the
// request ends, with whatever connection libcurl chose to keep open in it. A
// multi handle serves one request at a time and no lock is held during a
// transfer, so the store's threads never wait for each other, and the cache
// holds no more connections than requests were ever under way at once.
//
// libcurl closes a connection whose transfer was cut short (an error, a
// callback abort, a request ended for the pause or stop flags) instead of
// keeping it. closeIdleEverywhere closes the kept connections of every cache
// of the process; a program calls it before curl_global_cleanup.
class S3ConnectionCache {
public:
    S3ConnectionCache();
    ~S3ConnectionCache();
    S3ConnectionCache(const S3ConnectionCache&) = delete;
    S3ConnectionCache& operator=(const S3ConnectionCache&) = delete;

    struct MultiFree {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };
    using Multi = std::unique_ptr<CURLM, MultiFree>;

    // One multi handle, back in the cache when the lease ends.
    class Lease {
    public:
        Lease(S3ConnectionCache& cache, Multi multi) : cache_(cache), multi_(std::move(multi)) {}
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        CURLM* get() const { return multi_.get(); }
        explicit operator bool() const { return multi_ != nullptr; }
        // The handle is not trusted again (libcurl reported an error of the
        // multi interface itself): closed instead of kept.
        void discard() { multi_.reset(); }

    private:
        S3ConnectionCache& cache_;
        Multi multi_;
    };

    // An idle handle, or a new one; a lease that is false when none could be
    // made.
    Lease take();
    // Closes the connections kept by idle handles.
    void closeIdle();

    static void closeIdleEverywhere();

private:
    struct Registry;
    static std::shared_ptr<Registry> processRegistry();
    void giveBack(Multi multi);

    // Shared with every other cache: a store the factory still holds when
    // the process ends is destroyed after the registry's own static.
    std::shared_ptr<Registry> registry_;
    std::mutex mutex_;
    std::vector<Multi> idle_;
};
