/*
 * Puts restored files in place in groups, so that one filesystem flush serves many files. Callers
 * hand entries to add; a single thread gathers them, flushes their contents, gives them their
 * names and reports each through its done callback. Contents are flushed before naming, so a crash
 * cannot leave a final name on unflushed data. The names themselves are flushed only by publish,
 * which callers need before relying on them.
 */
#include "restore_browser/DurableBatch.h"

#include "foundation/state/EngineState.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

namespace {

QString errnoText(const char* what)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// One flush per filesystem the entries are on.
bool syncFilesystems(const std::vector<DurableBatch::Entry>& entries, QString& error)
{
    std::set<dev_t> flushed;
    for (const DurableBatch::Entry& entry : entries) {
        struct stat status {};
        if (::fstat(entry.file.fd(), &status) != 0) {
            error = errnoText("cannot make the restored file durable");
            return false;
        }
        // A second file on a device already flushed in this batch is skipped.
        if (!flushed.insert(status.st_dev).second)
            continue;
        if (::syncfs(entry.file.fd()) != 0) {
            error = errnoText("cannot make the restored file durable");
            return false;
        }
    }
    return true;
}

// How long the first file of a batch waits for more.
constexpr auto kGather = std::chrono::milliseconds(200);

}  // namespace

// The waiting limit is never below the batch size; otherwise add would block before a batch could
// fill.
DurableBatch::DurableBatch(size_t files, int64_t bytes, size_t most)
    : maxFiles_(files), maxBytes_(bytes), most_(std::max(files, most)), thread_([this] { run(); })
{
}

DurableBatch::~DurableBatch()
{
    // Empties the queue before stop_ is set, so the thread finds nothing left and returns.
    publish();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    added_.notify_all();
    thread_.join();
}

void DurableBatch::add(Entry entry, int64_t bytes)
{
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Holds the caller back while the queue is full, until the thread takes a batch.
        changed_.wait(lock, [this] { return waiting_.size() < most_; });
        waiting_.push_back(std::move(entry));
        bytes_ += bytes;
        // The first entry starts the gathering and a full batch ends it. With a limit of 10 files,
        // entries 2 to 9 wake nobody unless the byte limit is reached.
        wake = waiting_.size() == 1 || waiting_.size() >= maxFiles_ || bytes_ >= maxBytes_;
    }
    if (wake)
        added_.notify_one();
}

void DurableBatch::publish()
{
    std::map<dev_t, platform::UniqueFd> named;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        flushAll_ = true;
        added_.notify_one();
        // An empty queue is not enough, as the last batch may still be in work. A done callback
        // must therefore not call publish: it runs on the thread that clears busy_.
        changed_.wait(lock, [this] { return waiting_.empty() && !busy_; });
        flushAll_ = false;
        named.swap(named_);
    }
    // The names given since the last flush.
    for (const auto& [device, fd] : named)
        ::syncfs(fd.get());
}

void DurableBatch::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        added_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
        if (waiting_.empty())
            return;
        // Gathers a batch: full, asked for, or the first file waited enough.
        added_.wait_for(lock, kGather, [this] {
            return stop_ || flushAll_ || waiting_.size() >= maxFiles_ || bytes_ >= maxBytes_;
        });
        std::vector<Entry> batch;
        batch.swap(waiting_);
        bytes_ = 0;
        busy_ = true;
        // Flushing and callbacks run unlocked, so add can go on filling the next batch.
        lock.unlock();
        changed_.notify_all();
        std::map<dev_t, platform::UniqueFd> named = publishEntries(batch);
        batch.clear();
        lock.lock();
        for (auto& [device, fd] : named)
            named_.insert_or_assign(device, std::move(fd));
        busy_ = false;
        changed_.notify_all();
    }
}

std::map<dev_t, platform::UniqueFd> DurableBatch::publishEntries(std::vector<Entry>& entries)
{
    std::map<dev_t, platform::UniqueFd> named;
    if (entries.empty())
        return named;
    QString error;
    const bool cancelled = engineState().pause.load();
    const bool durable = !cancelled && syncFilesystems(entries, error);
    for (Entry& entry : entries) {
        if (cancelled) {
            // The unpublished file is let go before the callback hears of the cancellation.
            entry.file = platform::PrivateFile();
            entry.done(Outcome::Cancelled, QString());
        } else if (!durable) {
            entry.file = platform::PrivateFile();
            entry.done(Outcome::Failed, error);
        } else if (!entry.file.publish(entry.name, false)) {
            // Taken before the file is replaced, which could change errno.
            const QString why = errnoText("cannot put the restored file in place");
            entry.file = platform::PrivateFile();
            entry.done(Outcome::Failed, why);
        } else {
            // A descriptor on the file's filesystem, for the flush of the names.
            struct stat status {};
            // One duplicate per device is enough for syncfs, and it stays open after the batch's
            // own files are closed.
            if (::fstat(entry.file.fd(), &status) == 0 && !named.count(status.st_dev))
                named.emplace(status.st_dev, platform::UniqueFd(::fcntl(entry.file.fd(), F_DUPFD_CLOEXEC, 0)));
            entry.done(Outcome::Published, QString());
        }
    }
    return named;
}
