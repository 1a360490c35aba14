#pragma once

#include "platform/shellkit/NSEItem.h"
#include "restore_browser/RestorePlacement.h"

#include <QFile>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class CMorluxFileItem;
class CMorluxNSEFolder;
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

    // True when the existing file at the path is to be left alone.
    bool askOverwrite(const QString& path);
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
// more bytes than the catalog's size of the file.
std::unique_ptr<HashSinkSink> makeRestoreSink(int fd, IStore& store, WaitTick* tick, const FileVersionRecord& version);

enum class DownloadOutcome { Done, Failed, Cancelled };
// Writes the version into a private file in the opened folder, checks its
// hash, gives it the look (owner only when running as root) and only then
// names it `name`, replacing what was there (a link is replaced, never
// followed). A failed or cancelled download leaves nothing in the folder; a
// thrown error's text goes to onError when given.
DownloadOutcome downloadVerified(int folder, const std::string& name, IStore& store, ProgressTick& tick,
                                 const FileVersionRecord& version, const RestoredLook& look,
                                 const std::function<void(const QString&)>& onError = {});
void showRestoreError(platform::IShellSite* site, int textId, int captionId, const QString& argument);

// The Restore command. Every failure inside ends as false or a log line;
// nothing is thrown.
bool restoreSelection(CMorluxNSEFolder& folder, const Selection& selection);
void countSelection(CMorluxNSEFolder& folder, RestoreContext& context, ProgressTick& tick);
bool restoreFolder(CMorluxNSEFolder& folder, ProgressTick& tick, RestoreContext& context);
bool restoreVersionInPlace(CMorluxFileItem& item, ProgressTick& tick, RestoreContext& context);
