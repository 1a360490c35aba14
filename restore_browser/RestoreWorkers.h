#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The threads that restore the files of one run: a short queue in front of a
// few workers, so that the thread walking the selection stays a little ahead
// of them without holding the whole tree's work. submit and drain wait on the
// caller's thread and call its `waiting` function about every 50 ms and
// whenever they wake, so that the caller keeps its window, its counts and
// its log up to date meanwhile. Jobs poll the process's pause flag
// themselves; the pool only runs them. Every job has ended when the pool goes.
class RestoreWorkers {
public:
    using Job = std::function<void()>;
    using Waiting = std::function<void()>;

    RestoreWorkers(int threads, int queueDepth);
    ~RestoreWorkers();
    RestoreWorkers(const RestoreWorkers&) = delete;
    RestoreWorkers& operator=(const RestoreWorkers&) = delete;

    // Queues the job, waiting while the queue is full.
    void submit(Job job, const Waiting& waiting);
    // Returns once every queued and running job has ended.
    void drain(const Waiting& waiting);

    // A few workers: the cores of the machine, at least 2 and at most 8.
    static int defaultThreads();

private:
    void work();
    template <class Done>
    void waitUntil(const Done& done, const Waiting& waiting);

    std::mutex mutex_;
    std::condition_variable jobReady_;
    std::condition_variable changed_;  // room in a full queue, or every job ended
    std::deque<Job> queue_;
    size_t depth_;
    int running_ = 0;
    int idle_ = 0;  // workers waiting for a job
    bool stop_ = false;
    std::vector<std::thread> threads_;
};
