#include "restore_browser/RestoreExecution.h"

#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/WaitTick.h"
#include "foundation/state/EngineState.h"
#include "platform/ProcessLimits.h"
#include "restore_browser/CMorluxFileItem.h"
#include "restore_browser/CMorluxNSEFolder.h"
#include "restore_browser/DurableBatch.h"
#include "restore_browser/ListingSession.h"
#include "restore_browser/NseEngine.h"
#include "restore_browser/NseStrings.h"
#include "restore_browser/ProgressTick.h"
#include "restore_browser/RestorePlacement.h"
#include "restore_browser/RestoreStore.h"
#include "restore_browser/RestoreWorkers.h"
#include "storage/IStore.h"

#include <QDateTime>
#include <QFileInfo>

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace platform;

namespace {

void log(const QString& text) { ServiceLog::instance().write(text); }

// The bytes every worker moved, for this thread to show.
class SharedTick : public WaitTick {
public:
    explicit SharedTick(std::atomic<int64_t>& bytes) : bytes_(bytes) {}
    void tick(int64_t bytes) override { bytes_.fetch_add(bytes, std::memory_order_relaxed); }

private:
    std::atomic<int64_t>& bytes_;
};

// A restored folder's recorded mode and times, given after its children.
void giveFolderLook(int folder, const RestoredLook& look)
{
    if (::geteuid() == 0 && (look.owner.uid != uid_t(-1) || look.owner.gid != gid_t(-1)))
        if (::fchown(folder, look.owner.uid, look.owner.gid) != 0)
            log(QStringLiteral("restore: cannot give a folder its owner"));
    if (look.mode)
        ::fchmod(folder, *look.mode & 07777);
    if (look.modifiedSeconds)
        setModificationTime(folder, *look.modifiedSeconds, look.modifiedNanoseconds);
}

QString joinPath(const QString& folder, const QString& name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

constexpr int64_t kShowEveryMs = 100;
// Files and bytes made durable by one flush, and the most files that may
// wait for one: enough that the workers go on while a flush runs, and each
// holds a descriptor, so at most a quarter of what the process may hold.
constexpr size_t kBatchFiles = 128;
constexpr int64_t kBatchBytes = 64 << 20;
constexpr size_t kMostWaiting = 4096;

size_t mostWaiting()
{
    static const size_t most = std::clamp<size_t>(platform::raiseOpenFileLimit() / 4, 64, kMostWaiting);
    return most;
}

}  // namespace

// A folder of the run: its descriptor, and how much is still to come in it
// (the walk, its files with the workers, its subfolders). Whoever ends the
// last of them gives a folder the run made its recorded look, so that no
// file or subfolder changes it afterwards, and lets the parent know.
struct TargetFolder {
    UniqueFd fd;
    QString path;
    bool made = false;       // by this run: nothing is in it but what the run puts there
    bool giveLook = false;  // the recorded look, once everything in it is done
    RestoredLook look;
    std::shared_ptr<TargetFolder> parent;
    std::atomic<int> pending{1};

    void release()
    {
        if (pending.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return;
        if (giveLook)
            giveFolderLook(fd.get(), look);
        fd.reset();
        if (std::shared_ptr<TargetFolder> up = std::move(parent))
            up->release();
    }
};

struct RestoreExecution::Finished {
    size_t index;
    DownloadOutcome outcome;
    RestoreFailure failure;
    QString volid;
    int64_t fileId;
    QString name;
    QString path;
};

RestoreExecution::RestoreExecution(RestoreContext& context, ProgressTick& tick, ListingSession* session, int workers)
    : context_(context), tick_(tick), session_(session), roots_([](const QString& volid) {
          const NseEngine* engine = NseEngine::instance();
          return engine ? engine->recordedVolumeRoot(volid) : QString();
      }),
      batch_(std::make_unique<DurableBatch>(kBatchFiles, kBatchBytes, mostWaiting())),
      workers_(std::make_unique<RestoreWorkers>(workers, workers * 4))
{
}

RestoreExecution::~RestoreExecution()
{
    // Every worker has ended, and the last batch is out, before the folders
    // and the results go.
    workers_.reset();
    batch_.reset();
}

bool RestoreExecution::run(const RestorePlan& plan)
{
    lines_.assign(plan.steps.size(), QStringList());
    outstanding_.assign(plan.steps.size(), 0);
    bool ended = false;
    size_t index = 0;
    while (index < plan.steps.size() && !ended) {
        keepUp();
        if (isTransferBlocked())
            break;
        const RestoreStep& step = plan.steps[index];
        walked_ = index;
        size_t next = index + 1;
        if (step.kind == RestoreStep::EnterFolder) {
            const Entered entered = enterFolder(step);
            if (entered != Entered::Yes)
                next = step.end;
            ended = step.selected && entered == Entered::Failed;
        } else if (step.kind == RestoreStep::LeaveFolder) {
            leaveFolder();
        } else {
            restoreFile(index, step);
        }
        index = next;
        walked_ = index;
        writeLog(false);
    }
    // A Cancel leaves the walk inside its folders: they still get their look.
    while (!folders_.empty())
        leaveFolder();
    workers_->drain([this] { keepUp(); });
    batch_->publish();
    takeFinished();
    showProgress();
    walked_ = plan.steps.size();
    writeLog(true);
    return !ended;
}

RestoreExecution::Entered RestoreExecution::enterFolder(const RestoreStep& step)
{
    auto& folder = static_cast<CMorluxNSEFolder&>(*step.item);
    NseEngine* engine = NseEngine::instance();
    const QString path = engine ? engine->folderPath(folder.volid(), folder.id()) : QString();
    if (path.isEmpty()) {
        logLine(walked_, folder.GetName() + QStringLiteral(", folder has no path on its volume"));
        return Entered::Skipped;
    }
    // A subfolder of the folder being walked is reached from it in one step.
    TargetFolder* parent = folders_.empty() ? nullptr : folders_.back().get();
    const std::string name = nativePath(folder.GetName());
    const bool below = parent && isSafePathComponent(folder.GetName()) && joinPath(parent->path, folder.GetName()) == path;
    const std::optional<struct stat> existing = !below        ? roots_.existingEntry(folder.volid(), path)
                                                : parent->made ? std::nullopt
                                                               : statBeneath(parent->fd.get(), name);
    if (existing && !S_ISDIR(existing->st_mode)) {
        showRestoreError(context_.site, IDS_FILE_AT_FOLDER_PATH, IDS_ERROR_CAPTION, path);
        return Entered::Failed;
    }
    bool made = false;
    QString why;
    std::optional<Placement> opened;
    if (below) {
        UniqueFd fd = makeFoldersBeneath(parent->fd.get(), name, 0755, &made);
        if (fd.valid())
            opened = Placement{std::move(fd), std::string()};
        else
            why = QStringLiteral("cannot reach the folder safely: ") + QString::fromLocal8Bit(std::strerror(errno));
    } else {
        opened = roots_.openFolderPlacement(folder.volid(), path, &made, why);
    }
    if (!opened) {
        logLine(walked_, path + QStringLiteral(", ") + why);
        showRestoreError(context_.site, IDS_CREATE_FOLDER_FAILED, IDS_ERROR_CAPTION, path);
        return Entered::Failed;
    }
    auto target = std::make_shared<TargetFolder>();
    target->fd = std::move(opened->folder);
    target->path = path;
    target->made = made;
    if (made) {
        if (const auto entry = engine->dentries().find(folder.volid(), folder.id())) {
            target->look = restoredLook(entry->attrs, session_ ? session_->recordedOwner(folder.volid(), folder.id(), true)
                                                               : engine->recordedOwner(folder.volid(), folder.id(), true));
            target->giveLook = true;
        }
    }
    if (!folders_.empty()) {
        target->parent = folders_.back();
        target->parent->pending.fetch_add(1, std::memory_order_relaxed);
    }
    folders_.push_back(std::move(target));
    return Entered::Yes;
}

void RestoreExecution::leaveFolder()
{
    if (folders_.empty())
        return;
    std::shared_ptr<TargetFolder> folder = std::move(folders_.back());
    folders_.pop_back();
    folder->release();
}

void RestoreExecution::restoreFile(size_t index, const RestoreStep& step)
{
    auto& item = static_cast<CMorluxFileItem&>(*step.item);
    NseEngine* engine = NseEngine::instance();
    const std::optional<FileVersionRecord> version = engine ? engine->version(item.volid(), item.fileId()) : std::nullopt;
    if (!version || version->md5.isEmpty()) {
        log(QStringLiteral("CMorluxFileItem::restore: empty token, skip."));
        return;
    }
    // The home folder of the version's entry, once per entry.
    const QString key = version->volid + QLatin1Char('\n') + QString::number(version->pdentryId);
    auto base = basePaths_.constFind(key);
    if (base == basePaths_.constEnd())
        base = basePaths_.insert(key, engine->folderPath(version->volid, version->pdentryId));
    const QString path = base->isEmpty() || !isSafePathComponent(version->name) ? QString() : joinPath(*base, version->name);
    if (path.isEmpty()) {
        logLine(index, version->name + QStringLiteral(", no path on its volume, not restored"));
        return;
    }
    // Inside the folder being walked, its descriptor serves; a file selected
    // alone (or listed under another entry) opens its own folder.
    std::shared_ptr<TargetFolder> folder;
    if (!step.selected && !folders_.empty() && joinPath(folders_.back()->path, version->name) == path)
        folder = folders_.back();
    const std::string name = nativePath(version->name);
    // Nothing is in a folder this run made but what the run put there.
    const std::optional<struct stat> existing = !folder        ? roots_.existingEntry(item.volid(), path)
                                                : folder->made ? std::nullopt
                                                               : statBeneath(folder->fd.get(), name);
    if (existing && S_ISDIR(existing->st_mode)) {
        logLine(index, path + QStringLiteral(", path exists and is a directory"));
        showRestoreError(context_.site, IDS_FOLDER_AT_FILE_PATH, IDS_ERROR_CAPTION, path);
        return;
    }
    // A link at the name counts as there when what it names is.
    const bool exists = existing && (!S_ISLNK(existing->st_mode) || QFileInfo::exists(path));
    if (context_.askOverwrite(path, exists))
        return;
    std::string placedName = name;
    if (!folder) {
        QString why;
        std::optional<Placement> placement = roots_.openPlacement(item.volid(), path, true, why);
        if (!placement) {
            logLine(index, path + QStringLiteral(", not restored: ") + why);
            log(QStringLiteral("CMorluxFileItem::restore: ") + why + QStringLiteral(": ") + path);
            return;
        }
        folder = std::make_shared<TargetFolder>();
        folder->fd = std::move(placement->folder);
        placedName = placement->name;
    } else {
        folder->pending.fetch_add(1, std::memory_order_relaxed);
    }
    restoring_ = version->name;
    const RestoredLook look = restoredLook(
        version->attrs, session_ ? session_->recordedFileOwner(item.volid(), version->pdentryId, item.fileId())
                                 : engine->recordedOwner(item.volid(), item.fileId(), false));
    if (!storeAsked_) {
        store_ = getRestoreStore();
        storeAsked_ = true;
    }
    if (!store_) {
        log(QStringLiteral("CMorluxFileItem::restore: NULL store"));
        // Not restored all the same: the person is told so, and why.
        logLine(index, restoreFailedLine(path, RestoreFailure::Unreachable));
        folder->release();
        return;
    }
    outstanding_[index] = 1;
    workers_->submit(
        [this, index, folder, placedName, version = *version, look, path] {
            download(index, folder, placedName, version, look, path);
        },
        [this] { keepUp(); });
}

void RestoreExecution::download(size_t index, const std::shared_ptr<TargetFolder>& folder, const std::string& name,
                                const FileVersionRecord& version, const RestoredLook& look, const QString& path)
{
    // A job queued before a Cancel ends without touching the folder.
    DownloadOutcome outcome = DownloadOutcome::Cancelled;
    RestoreFailure failure = RestoreFailure::None;
    PrivateFile file;
    if (!engineState().pause.load()) {
        SharedTick tick(bytes_);
        outcome = downloadUnnamed(
            folder->fd.get(), *store_, &tick, version, look, file,
            [](const QString& error) { log(QStringLiteral("CMorluxFileItem::restore: ") + error); }, {}, &failure);
    }
    if (outcome != DownloadOutcome::Done) {
        finish(index, outcome, failure, version, path);
        folder->release();
        return;
    }
    // The folder stays open, and its look waits, until the file has its name.
    auto done = [this, index, folder, version, path](DurableBatch::Outcome published, const QString& error) {
        if (!error.isEmpty())
            log(QStringLiteral("CMorluxFileItem::restore: ") + error);
        const DownloadOutcome outcome = published == DurableBatch::Outcome::Published ? DownloadOutcome::Done
                                        : published == DurableBatch::Outcome::Failed  ? DownloadOutcome::Failed
                                                                                      : DownloadOutcome::Cancelled;
        finish(index, outcome, RestoreFailure::TargetUnwritable, version, path);
        folder->release();
    };
    batch_->add(DurableBatch::Entry{std::move(file), name, std::move(done)}, std::max<int64_t>(version.imgSize, 0));
}

void RestoreExecution::finish(size_t index, DownloadOutcome outcome, RestoreFailure failure,
                              const FileVersionRecord& version, const QString& path)
{
    std::lock_guard<std::mutex> lock(finishedMutex_);
    finished_.push_back(Finished{index, outcome, failure, version.volid, version.fileId, version.name, path});
}

void RestoreExecution::keepUp()
{
    takeFinished();
    writeLog(false);
    const int64_t now = QDateTime::currentMSecsSinceEpoch();
    // The window changes at most every 100 ms, as it repaints; a Cancel
    // becomes the pause flag at once.
    if (now - lastShownMs_ >= kShowEveryMs) {
        lastShownMs_ = now;
        showProgress();
    }
    if (tick_.isCancelled())
        engineState().pause = true;
}

void RestoreExecution::showProgress()
{
    if (!restoring_.isEmpty()) {
        tick_.setLine(QStringLiteral("Restoring:") + restoring_, 1);
        restoring_.clear();
    }
    if (context_.restored != restoredShown_) {
        restoredShown_ = context_.restored;
        tick_.setLine(QStringLiteral("File(s) Restored:") + QString::number(context_.restored) + QLatin1Char('/') +
                          QString::number(context_.totalFiles),
                      3);
    }
    // The tick shows the bytes and also turns a Cancel into the pause flag.
    const int64_t bytes = bytes_.load(std::memory_order_relaxed);
    if (bytes > bytesShown_) {
        tick_.tick(bytes - bytesShown_);
        bytesShown_ = bytes;
    }
}

void RestoreExecution::takeFinished()
{
    std::vector<Finished> finished;
    {
        std::lock_guard<std::mutex> lock(finishedMutex_);
        finished.swap(finished_);
    }
    NseEngine* engine = NseEngine::instance();
    for (const Finished& file : finished) {
        outstanding_[file.index] = 0;
        if (file.outcome == DownloadOutcome::Cancelled) {
            log(QStringLiteral("CMorluxFileItem::restore: canceled on user request, remove restored file"));
        } else if (file.outcome == DownloadOutcome::Failed) {
            log(QStringLiteral("CMorluxFileItem::restore: failed.") + file.name);
            logLine(file.index, restoreFailedLine(file.path, file.failure));
        } else {
            ++context_.restored;
            if (engine)
                engine->forgetVersion(file.volid, file.fileId);
        }
    }
}

void RestoreExecution::logLine(size_t index, const QString& text)
{
    if (index < lines_.size())
        lines_[index] << text;
}

void RestoreExecution::writeLog(bool everything)
{
    const size_t end = everything ? lines_.size() : std::min(walked_, lines_.size());
    while (written_ < end && (everything || !outstanding_[written_])) {
        for (const QString& line : lines_[written_])
            context_.writeLogLine(line);
        lines_[written_].clear();
        ++written_;
    }
}
