#pragma once

#include <QMap>
#include <QSet>
#include <QString>

#include <cstdint>
#include <mutex>
#include <string>

// What one backup pass of a volume did, for the line the pass logs at its
// end: files and bytes stored, and files not stored, by reason. Store jobs
// count from worker threads; the pass starts and reports it.
enum class SkipReason {
    NotARegularFile,   // a link, device, socket or FIFO where a file was
    NameNotUtf8,       // a name the catalog cannot hold
    TooLargeForStore,  // bigger than the store takes
    StoreUnreachable,  // the store failed; the file waits for the next pass
    OtherVolume,       // a nested subvolume or mount the volume's walk leaves out
    NotFound,          // queued, but not found where it was listed
    Filtered,          // excluded by the path filter when it was read
};

class PassSummary {
public:
    void start();
    // A pending row counts once (key: its id; 0 counts always): a row given
    // up while another job stored its content comes back in a later round
    // and is matched then.
    void countStored(int64_t bytes, int64_t key = 0);
    int64_t storedFiles() const;
    // A file met more than once in a pass (several journal records of one
    // change) counts once when it comes with the same key.
    void countSkipped(SkipReason reason, const QString& key = QString());
    // "stored 3 files (1200 bytes); skipped 1 (not a regular file: 1)".
    QString text() const;

private:
    mutable std::mutex mutex_;
    int64_t files_ = 0;
    int64_t bytes_ = 0;
    QMap<SkipReason, int64_t> skipped_;
    QSet<QString> skippedKeys_;
    QSet<int64_t> storedKeys_;
};

// The summary of the pass that runs now (passes of volumes run one at a time).
PassSummary& passSummary();

// The hook for a file that turned out not to be a regular file when it was
// opened: logs it with the reason and counts it in the pass's summary.
void skipNotARegularFile(const QString& path);

// A name as the file system gives it, checked before it becomes text.
bool isUtf8Name(const std::string& name);
// A name's bytes for the log: printable ASCII as it is, any other byte \xNN.
QString escapedName(const std::string& name);
// For a file or folder whose name is not valid UTF-8: logs it once per start
// with the reason and counts it in the pass's summary.
void skipNameNotUtf8(const QString& shownPath);
// A QFileInfo-style name that lost bytes in decoding: it names no file.
bool lostBytesInDecoding(const QString& path);
