#include "restore_browser/DurableBatch.h"

#include "service/state/EngineState.h"

#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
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
        if (!flushed.insert(status.st_dev).second)
            continue;
        if (::syncfs(entry.file.fd()) != 0) {
            error = errnoText("cannot make the restored file durable");
            return false;
        }
    }
    return true;
}

}  // namespace

void DurableBatch::add(Entry entry, int64_t bytes)
{
    std::vector<Entry> full;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back(std::move(entry));
        bytes_ += bytes;
        if (waiting_.size() < maxFiles_ && bytes_ < maxBytes_)
            return;
        full.swap(waiting_);
        bytes_ = 0;
    }
    publishEntries(full, false);
}

void DurableBatch::publish()
{
    std::vector<Entry> rest;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rest.swap(waiting_);
        bytes_ = 0;
    }
    publishEntries(rest, true);
}

void DurableBatch::publishEntries(std::vector<Entry>& entries, bool syncNames)
{
    if (entries.empty())
        return;
    QString error;
    const bool cancelled = engineState().pause.load();
    const bool durable = !cancelled && syncFilesystems(entries, error);
    std::vector<Entry> named;
    for (Entry& entry : entries) {
        if (cancelled) {
            entry.file = platform::PrivateFile();
            entry.done(Outcome::Cancelled, QString());
        } else if (!durable) {
            entry.file = platform::PrivateFile();
            entry.done(Outcome::Failed, error);
        } else if (!entry.file.publish(entry.name, false)) {
            const QString why = errnoText("cannot put the restored file in place");
            entry.file = platform::PrivateFile();
            entry.done(Outcome::Failed, why);
        } else {
            entry.done(Outcome::Published, QString());
            named.push_back(std::move(entry));
        }
    }
    // The names of the last batch; each earlier batch's names went with the
    // flush of the batch after it.
    if (syncNames && !named.empty())
        syncFilesystems(named, error);
}
