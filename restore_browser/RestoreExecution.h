#pragma once

#include "restore_browser/RestorePlacement.h"
#include "restore_browser/RestorePlan.h"
#include "restore_browser/RestoreRun.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class DurableBatch;
class IStore;
class ListingSession;
class ProgressTick;
class RestoreWorkers;
struct FileVersionRecord;
struct TargetFolder;

// Carries out a planned restore: this thread walks the steps, opens and makes
// the folders, answers the overwrite questions and hands each file to a
// worker; the workers download, check and publish the files. Meanwhile this
// thread shows the bytes and files done, turns a Cancel into the process's
// pause flag (which every worker polls) and writes the restore log in the
// order of the steps, whichever worker ends first.
class RestoreExecution {
public:
    RestoreExecution(RestoreContext& context, ProgressTick& tick, ListingSession* session, int workers);
    ~RestoreExecution();
    RestoreExecution(const RestoreExecution&) = delete;
    RestoreExecution& operator=(const RestoreExecution&) = delete;

    // False when a selected folder could not be had (the run ends there,
    // after the files already handed out).
    bool run(const RestorePlan& plan);

private:
    struct Finished;

    // Step handlers. A folder not entered has its steps skipped; a selected
    // folder that failed ends the run.
    enum class Entered { Yes, Skipped, Failed };
    Entered enterFolder(const RestoreStep& step);
    void restoreFile(size_t index, const RestoreStep& step);
    void leaveFolder();

    // What a worker does with one file.
    void download(size_t index, const std::shared_ptr<TargetFolder>& folder, const std::string& name,
                  const FileVersionRecord& version, const RestoredLook& look, const QString& path);
    void finish(size_t index, DownloadOutcome outcome, RestoreFailure failure, const FileVersionRecord& version,
                const QString& path);
    // Called on this thread while it waits and between steps.
    void keepUp();
    void showProgress();
    void takeFinished();
    void logLine(size_t index, const QString& text);
    void writeLog(bool everything);

    RestoreContext& context_;
    ProgressTick& tick_;
    ListingSession* session_;
    PlacementRoots roots_;
    std::shared_ptr<IStore> store_;
    bool storeAsked_ = false;
    std::vector<std::shared_ptr<TargetFolder>> folders_;  // the walk's open folders, innermost last
    QHash<QString, QString> basePaths_;                  // volid and entry -> its home path

    // The log in step order: lines per step, and the steps a worker still has.
    std::vector<QStringList> lines_;
    std::vector<char> outstanding_;
    size_t written_ = 0;
    size_t walked_ = 0;

    std::mutex finishedMutex_;
    std::vector<Finished> finished_;
    std::atomic<int64_t> bytes_{0};
    int64_t bytesShown_ = 0;
    int64_t restoredShown_ = 0;
    QString restoring_;  // the latest file handed out, until shown
    int64_t lastShownMs_ = 0;

    std::unique_ptr<DurableBatch> batch_;
    std::unique_ptr<RestoreWorkers> workers_;
};
