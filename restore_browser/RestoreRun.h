#pragma once

#include "shellkit/NSEItem.h"
#include "restore_browser/RestorePlacement.h"
#include "storage/RestoreFault.h"

#include <QFile>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class CMorluxNSEFolder;
class DescriptorSink;
class HashSinkSink;
class IStore;
class ProgressTick;
class WaitTick;
struct FileVersionRecord;

enum OverwritePolicy : int { OverwriteAll = 0, SkipAll = 1, AskEach = 2 };

// One restore run: its counters, its overwrite policy and the restore log
// ("restore.txt": one line per failure).
class RestoreContext {
public:
    explicit RestoreContext(platform::IShellSite* site);
    ~RestoreContext() { close(); }

    // True when the existing file at the path is to be left alone (asked
    // only when something is there).
    bool askOverwrite(const QString& path, bool exists);
    void writeLogLine(const QString& text);
    void flushLog();
    void close();

    int64_t restored = 0;
    int policy = AskEach;
    int64_t totalBytes = 0;
    int64_t totalFiles = 0;
    int64_t failures = 0;
    QString logPath;
    platform::IShellSite* site;

private:
    QFile log_;
};

// The restore log's path: the data folder's logs when this user may write
// there, else the user's own cache folder.
QString restoreLogPath();

// The sink chain that writes a version's file to the descriptor, refusing
// more bytes than the catalog's size of the file. target: the chain's end,
// which tells whether writing the file failed.
std::unique_ptr<HashSinkSink> makeRestoreSink(int fd, IStore& store, WaitTick* tick, const FileVersionRecord& version,
                                              const DescriptorSink** target = nullptr);

// Why a restore failed, in the words shown under the failure.
QString restoreFailureText(RestoreFailure failure);
// A failure's line of the restore log with its reason on a line below.
QString restoreFailedLine(const QString& path, RestoreFailure failure);

enum class DownloadOutcome { Done, Failed, Cancelled };
// The version, checked and with its look (owner only when running as root),
// in a new private file of the opened folder, not yet named: Done leaves it
// in `file`; otherwise `file` is empty and nothing is left in the folder. A
// thrown error's text goes to onError when given. Cancelled when the
// process's pause flag (or `cancelled`, when given) is set at the end; on
// Failed, `failure` (when given) says why. Safe on any thread when the tick
// is.
DownloadOutcome downloadUnnamed(int folder, IStore& store, WaitTick* tick, const FileVersionRecord& version,
                                const RestoredLook& look, platform::PrivateFile& file,
                                const std::function<void(const QString&)>& onError = {},
                                const std::function<bool()>& cancelled = {}, RestoreFailure* failure = nullptr);
// downloadUnnamed, then the file is made durable and named `name`, replacing
// what was there (a link is replaced, never followed).
DownloadOutcome downloadVerified(int folder, const std::string& name, IStore& store, WaitTick* tick,
                                 const FileVersionRecord& version, const RestoredLook& look,
                                 const std::function<void(const QString&)>& onError = {},
                                 const std::function<bool()>& cancelled = {}, RestoreFailure* failure = nullptr);
void showRestoreError(platform::IShellSite* site, int textId, int captionId, const QString& argument);

// The Restore command. The selection is listed once, then its files are
// restored by a few workers (RestoreWorkers) while this thread walks the
// folders, asks the questions and keeps the window, the counts and the
// restore log (in the order of the walk). A Cancel stops every worker at
// once. Every failure inside ends as false or a log line; nothing is thrown.
bool restoreSelection(CMorluxNSEFolder& folder, const Selection& selection);
