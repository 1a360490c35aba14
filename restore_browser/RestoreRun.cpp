/*
 * Takes a restore from the user's selection to the final report: it lists the selection into a
 * plan, has the plan carried out, and offers the log when something failed. A context shared by
 * the whole run holds the overwrite policy, the failure count and the log. The download helpers
 * stream a stored version through a chain of sinks into an unnamed file, and that file gets a name
 * only after its content and look are in order. The process-wide pause flag joins both halves: a
 * Cancel during listing sets it, and each download reads it before keeping its file.
 */
#include "restore_browser/RestoreRun.h"

#include "foundation/DataFolder.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/DescriptorSink.h"
#include "foundation/streams/RestoreSinks.h"
#include "platform/SystemError.h"
#include "restore_browser/CMessageBoxDialog.h"
#include "restore_browser/CMorluxFileItem.h"
#include "restore_browser/CMorluxNSEFolder.h"
#include "restore_browser/CSHProgressWnd.h"
#include "restore_browser/CmdClient.h"
#include "restore_browser/ListingSession.h"
#include "restore_browser/NseEngine.h"
#include "restore_browser/NseStrings.h"
#include "restore_browser/ProgressTick.h"
#include "restore_browser/RestoreExecution.h"
#include "restore_browser/RestoreLogLifetime.h"
#include "restore_browser/RestorePlan.h"
#include "restore_browser/RestoreStore.h"
#include "restore_browser/RestoreWorkers.h"
#include "restore_browser/TempCopies.h"
#include "storage/IStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>

using namespace platform;

namespace {

void log(const QString& text) { ServiceLog::instance().write(text); }

// The progress window of a restore, set up as the run shows it.
bool showRunWindow(CSHProgressWnd& window, IShellSite* site)
{
    if (!window.created()) {
        showMessage(site, QString::fromLatin1(kProgressWindowCreateFailed), QString(), MB_ICONERROR);
        return false;
    }
    window.SetTitle(QStringLiteral("Restoring files from server"));
    window.SetAnimation(1007);
    window.SetCancelMessage(QStringLiteral("File restore aborted on user request"));
    window.SetAllowMinimize(true);
    window.SetShowProgressBar(true);
    const HRESULT shown = window.Show(site ? site->ownerWindow() : 0);
    // Every code but S_OK counts as a failure, even other success codes. The cast prints the code
    // unsigned, so -2147467259 is shown as 2147500037.
    if (shown != S_OK) {
        showMessage(site, QString::fromLatin1(kProgressWindowShowFailed).replace(QLatin1String("%lu"),
                                                                                  QString::number(uint32_t(shown))),
                    QString(), MB_ICONERROR);
        return false;
    }
    return true;
}

}  // namespace

QString restoreLogPath()
{
    const QString logs = dataFolderPath() + QStringLiteral("logs/");
    // The shared folder is used only when this user can write there. Otherwise the log goes to the
    // user's own cache folder, or to the temporary folder when there is none.
    if (::access(nativePath(logs).c_str(), W_OK) == 0)
        return logs + QStringLiteral("restore.txt");
    QString own = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (own.isEmpty())
        own = QDir::tempPath();
    own += QStringLiteral("/morlux-tarvik");
    QDir().mkpath(own);
    return own + QStringLiteral("/restore.txt");
}

RestoreContext::RestoreContext(IShellSite* site) : logPath(restoreLogPath()), site(site)
{
    // The boot tag is written only once the log is open, so a log that could not be opened keeps
    // the tag it had.
    if (openAdministratorsLog(log_, logPath, true))
        deleteAtRestart(logPath);
}

bool RestoreContext::askOverwrite(const QString& path, bool exists)
{
    // True means keep the existing file and skip this one. A path where nothing exists yet is
    // never asked about, even under SkipAll.
    if (policy == OverwriteAll || !exists)
        return false;
    if (policy == SkipAll)
        return true;
    CMessageBoxDialog dialog(site, site ? site->ownerWindow() : 0,
                             nseString(IDS_OVERWRITE_QUESTION).replace(QLatin1String("%s"), path),
                             nseString(IDS_RESTORE_FILES), MB_YESNO | MB_ICONQUESTION | MB_YES_TO_ALL | MB_NO_TO_ALL);
    const int answer = dialog.DoModal();
    if (answer == IDYESTOALL) {
        policy = OverwriteAll;
        return false;
    }
    if (answer == IDNOTOALL) {
        policy = SkipAll;
        return true;
    }
    // No, and any other way of ending the dialog, skips just this file. The policy stays as it
    // was, so the next existing file is asked about again.
    return answer != IDYES;
}

void RestoreContext::writeLogLine(const QString& text)
{
    // The count goes up even when the log could not be opened, because it decides the result of
    // the run and whether the report is offered.
    ++failures;
    if (log_.isOpen())
        log_.write(text.toLatin1() + "\n");
}

void RestoreContext::flushLog()
{
    if (log_.isOpen())
        log_.flush();
}

void RestoreContext::close() { log_.close(); }

std::unique_ptr<HashSinkSink> makeRestoreSink(int fd, IStore& store, WaitTick* tick, const FileVersionRecord& version,
                                              const DescriptorSink** target)
{
    // A negative size means none is known, so the cap is then the largest possible value and does
    // not limit the file.
    const int64_t cap = version.imgSize >= 0 ? version.imgSize : std::numeric_limits<int64_t>::max();
    auto file = std::make_unique<DescriptorSink>(fd, cap);
    // The pointer lets the caller ask about write errors later. The returned sink owns the object
    // behind it, so it must not be used after that sink is gone.
    if (target)
        *target = file.get();
    // Both encrypted kinds dereference the store's cipher, so the store must have one for them.
    // The compressed kind is measured by its stored size, the other by the size of the finished
    // file; any other mark is written as it comes.
    if (version.encrypted == QLatin1String("c"))
        return std::make_unique<DecryptInflateSink>(std::move(file), *store.cipher(), version.compressedSize, tick);
    if (version.encrypted == QLatin1String("y"))
        return std::make_unique<DecryptSink>(std::move(file), *store.cipher(), version.imgSize, tick);
    return std::make_unique<TickSink>(std::move(file), tick);
}

QString restoreFailureText(RestoreFailure failure)
{
    switch (failure) {
    case RestoreFailure::Missing:
        return QStringLiteral("the object is missing from the store");
    case RestoreFailure::Unreachable:
        return QStringLiteral("the store cannot be reached");
    case RestoreFailure::TargetUnwritable:
        return QStringLiteral("the target cannot be written");
    case RestoreFailure::Mismatch:
    // A failure without a recorded reason gets the same text as a mismatch.
    case RestoreFailure::None:
        break;
    }
    return QStringLiteral("the content did not match its MD5");
}

QString restoreFailedLine(const QString& path, RestoreFailure failure)
{
    return path + QStringLiteral(",restore failed, please try to restore the file again.\n    reason: ") +
           restoreFailureText(failure);
}

namespace {

bool giveLook(PrivateFile& file, const RestoredLook& look)
{
    // Giving a file to another user takes root, so for everyone else the owner stays at its
    // default value and only the mode is taken from the look.
    FileOwner owner;
    if (::geteuid() == 0)
        owner = look.owner;
    if (!file.setOwnerAndMode(owner, look.fileMode()))
        return false;
    // A look without a time is a success and leaves the file with the time of its writing.
    return !look.modifiedSeconds || file.setModificationTime(*look.modifiedSeconds, look.modifiedNanoseconds);
}

}  // namespace

// On Done the caller holds a checked file that has its look but no name yet, and must publish it.
// On any other outcome the file is handed back empty; the failure reason is set for Failed only,
// not for Cancelled.
DownloadOutcome downloadUnnamed(int folder, IStore& store, WaitTick* tick, const FileVersionRecord& version,
                                const RestoredLook& look, PrivateFile& file,
                                const std::function<void(const QString&)>& onError,
                                const std::function<bool()>& cancelled, RestoreFailure* failure)
{
    bool ok = false;
    // This is the reason that stands when the store throws before a better one is worked out
    // below.
    RestoreFailure why = RestoreFailure::Unreachable;
    // Until the look is given only the owner can read or write the file, so half-restored content
    // is not open to others under a mode meant for the finished file.
    file = PrivateFile::create(folder, 0600);
    try {
        if (!file.valid()) {
            why = RestoreFailure::TargetUnwritable;
            throw MorluxException(QStringLiteral("cannot create the restored file"), lastError());
        }
        const DescriptorSink* target = nullptr;
        std::unique_ptr<HashSinkSink> sink = makeRestoreSink(file.fd(), store, tick, version, &target);
        // The fault is remembered between calls, so one left by an earlier download would
        // otherwise be taken for this one's reason.
        RestoreFault::clear();
        ok = store.restoreVerified(version.md5, sink.get());
        sink->close();
        // A write error comes before the store's own fault, because it names the real cause when
        // both are set. With neither, the bytes arrived but failed their check. This must run
        // while the sink is alive, since it owns the target.
        why = target->writeFailed()                           ? RestoreFailure::TargetUnwritable
              : RestoreFault::last() == RestoreFailure::None ? RestoreFailure::Mismatch
                                                             : RestoreFault::last();
    } catch (const MorluxException& e) {
        if (onError)
            onError(e.message());
        ok = false;
    }
    // This comes before the result is looked at: an interrupted download tends to look like a
    // failed one, and would be logged as such. A file that was already complete is dropped as
    // well.
    if ((cancelled && cancelled()) || engineState().pause.load()) {
        file = PrivateFile();
        return DownloadOutcome::Cancelled;
    }
    // The look is given while the file has no name, so nobody can open it under its final name
    // with the wrong mode or owner.
    if (ok && !giveLook(file, look)) {
        if (onError)
            onError(QStringLiteral("cannot give the restored file its look: ") + QString::fromLocal8Bit(std::strerror(errno)));
        ok = false;
        why = RestoreFailure::TargetUnwritable;
    }
    if (!ok) {
        file = PrivateFile();
        if (failure)
            *failure = why;
        return DownloadOutcome::Failed;
    }
    return DownloadOutcome::Done;
}

DownloadOutcome downloadVerified(int folder, const std::string& name, IStore& store, WaitTick* tick,
                                 const FileVersionRecord& version, const RestoredLook& look,
                                 const std::function<void(const QString&)>& onError,
                                 const std::function<bool()>& cancelled, RestoreFailure* failure)
{
    PrivateFile file;
    const DownloadOutcome outcome = downloadUnnamed(folder, store, tick, version, look, file, onError, cancelled, failure);
    if (outcome != DownloadOutcome::Done)
        return outcome;
    // The name is given last, so a failed or cancelled download leaves whatever stood there
    // untouched.
    if (!file.publish(name)) {
        if (onError)
            onError(QStringLiteral("cannot put the restored file in place: ") + QString::fromLocal8Bit(std::strerror(errno)));
        if (failure)
            *failure = RestoreFailure::TargetUnwritable;
        return DownloadOutcome::Failed;
    }
    return DownloadOutcome::Done;
}

void showRestoreError(IShellSite* site, int textId, int captionId, const QString& argument)
{
    showMessage(site, nseString(textId).replace(QLatin1String("%s"), argument), nseString(captionId),
                MB_ICONERROR | MB_TOPMOST);
}


bool restoreSelection(CMorluxNSEFolder& folder, const Selection& selection)
{
    IShellSite* site = folder.site();
    try {
        NseEngine* engine = NseEngine::instance();
        if (!engine || !engine->administrator()) {
            showMessage(site, nseString(IDS_ADMIN_REQUIRED), QString(), MB_ICONERROR);
            return false;
        }
        // A Cancel of an earlier run must not turn this one into a no-op.
        engineState().pause = false;
        CSHProgressWnd window(site);
        if (!showRunWindow(window, site))
            return false;
        window.SetLineText(1, QStringLiteral("Calculating files to restore..."), false);
        PauseGuard pause;
        RestoreContext context(site);
        ProgressTick tick(&window, 500);
        // One catalog connection for the whole run; without one, each
        // listing tries its own.
        std::optional<ListingSession> session;
        try {
            session.emplace();
        } catch (const MorluxException& e) {
            log(QStringLiteral("restoreSelection: ") + e.message());
        }
        // A null session is allowed from here on: planning and execution both accept it.
        ListingSession* shared = session ? &*session : nullptr;
        QElapsedTimer shown;
        shown.start();
        int64_t listed = 0;
        bool first = true;
        const RestorePlan plan = planRestore(shared, selection, [&] {
            ++listed;
            // The first item is shown at once, later ones in groups at most every 100 ms. If 40
            // items come within that time and the next one after it, that one reports 41. Items
            // left over at the end are not shown, as the bar is reset to the byte total next.
            if (first || shown.elapsed() >= 100) {
                first = false;
                tick.tick(listed);
                listed = 0;
                shown.restart();
            } else if (tick.isCancelled()) {
                // Between two updates a Cancel is still noticed for each item, and the flag makes
                // the planner stop its walk.
                engineState().pause = true;
            }
        });
        context.totalFiles = plan.totalFiles;
        context.totalBytes = plan.totalBytes;
        tick.reset(context.totalBytes);
        bool finished = false;
        {
            // The inner scope destroys the execution, and the workers it owns, before the failures
            // are read. It keeps references to the context and the tick, so it must end before
            // them.
            RestoreExecution run(context, tick, shared, RestoreWorkers::defaultThreads());
            finished = run.run(plan);
        }
        // A run that ended early returns here without the report question, though its failures so
        // far are in the log.
        if (!finished)
            return false;
        if (context.failures > 0) {
            const QString question =
                nseString(IDS_RESTORE_REPORT).replace(QLatin1String("%d"), QString::number(context.failures));
            if (showMessage(site, question, nseString(IDS_RESTORE_FILES), MB_YESNO | MB_ICONQUESTION) == IDYES) {
                // The viewer gets a copy made from the file on disk, so lines still buffered would
                // be missing from it without this flush.
                context.flushLog();
                const QString shown = copyForViewer(context.logPath);
                if (!shown.isEmpty())
                    launchProgramFile(shown);
            }
        }
        return context.failures == 0;
    } catch (const MorluxException& e) {
        // No exception leaves this function. The cause goes to the service log and the caller just
        // sees false, the same answer as for a run with failures.
        log(QStringLiteral("restoreSelection: ") + e.message());
    } catch (...) {
        log(QStringLiteral("restoreSelection: unexpected failure"));
    }
    return false;
}
