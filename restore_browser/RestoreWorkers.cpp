/*
 * A bounded queue feeds a fixed set of threads, with one mutex guarding the queue, the counters
 * and the stop flag. Workers sleep on jobReady_; a thread in submit or drain sleeps on changed_
 * and also wakes every 50 ms to run its callback. Jobs run with the mutex released, so several can
 * overlap.
 */
#include "restore_browser/RestoreWorkers.h"

#include <algorithm>
#include <chrono>

RestoreWorkers::RestoreWorkers(int threads, int queueDepth) : depth_(static_cast<size_t>(std::max(1, queueDepth)))
{
    for (int i = 0; i < std::max(1, threads); ++i)
        threads_.emplace_back([this] { work(); });
}

RestoreWorkers::~RestoreWorkers()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    jobReady_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

int RestoreWorkers::defaultThreads()
{
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
}

void RestoreWorkers::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        ++idle_;
        jobReady_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        --idle_;
        // Queued jobs are run even when stopping: each ends at once when the
        // run was cancelled, and reports so.
        if (queue_.empty())
            return;
        // Read before the pop: with a depth of 4, a queue of 4 becomes 3 and may free a waiting
        // submit.
        const bool wasFull = queue_.size() >= depth_;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        // The caller is woken only when it may be waiting for room.
        if (wasFull)
            changed_.notify_all();
        job();
        // Destroys what the job captured before running_ drops, so drain cannot return while
        // captures are still alive.
        job = nullptr;
        lock.lock();
        --running_;
        if (running_ == 0 && queue_.empty())
            changed_.notify_all();
    }
}

template <class Done>
void RestoreWorkers::waitUntil(const Done& done, const Waiting& waiting)
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done()) {
        changed_.wait_for(lock, std::chrono::milliseconds(50));
        if (waiting) {
            // The callback may be slow, so workers get the mutex meanwhile.
            lock.unlock();
            waiting();
            lock.lock();
        }
    }
}

void RestoreWorkers::submit(Job job, const Waiting& waiting)
{
    waitUntil([this] { return queue_.size() < depth_; }, waiting);
    bool someoneIdle = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(job));
        // With nobody idle no signal is needed: a worker checks the queue again before it sleeps.
        someoneIdle = idle_ > 0;
    }
    if (someoneIdle)
        jobReady_.notify_one();
}

void RestoreWorkers::drain(const Waiting& waiting)
{
    waitUntil([this] { return queue_.empty() && running_ == 0; }, waiting);
}
