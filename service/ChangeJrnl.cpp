/*
 * Reads a volume's change journal, or lists the items on the volume, and feeds either to a
 * listener in the same record form. The order is fixed: init, then Query, then reading. enumNext
 * draws records in batches through buffer_, with readData as both the filter and the moving
 * position. Failures to open or query come back as false from the two scans, but as exceptions
 * from GetNextUsn and GetJournalID.
 */
#include "service/ChangeJrnl.h"

#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "platform/VolumeSnapshots.h"
#include "platform/VolumeWalker.h"
#include "service/PassSummary.h"

#include <QFile>

#include <sys/stat.h>

namespace {

QString nameText(const std::string& name)
{
    return QFile::decodeName(QByteArray(name.data(), qsizetype(name.size())));
}

// Uses lstat, so a symbolic link gives its own inode and not its target's. The result is 0 when
// the path cannot be examined.
uint64_t inodeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

}  // namespace

bool CChangeJrnl::init(const QString& mountPoint)
{
    mountPoint_ = mountPoint;
    buffer_.reserve(kRecordsPerRead);
    volume_ = platform::openChangeJournal(QFile::encodeName(mountPoint).toStdString());
    return volume_ != nullptr;
}

bool CChangeJrnl::create()
{
    if (volume_->create())
        return true;
    logLastError("ChangeJrnl Create in CChangeJrnl::create, err=");
    return false;
}

// At most two queries and one start: a failed first query leads to create(), then the second query
// decides. With the journal running, the first query returns at once and create() is not called.
bool CChangeJrnl::Query(platform::JournalData& data)
{
    if (!volume_)
        return false;
    // A journal that fails again right after it was started is not retried.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (volume_->query(data))
            return true;
        logLastError("ChangeJrnl Query Error in CChangeJrnl::Query, err=");
        if (attempt == 0 && !create())
            return false;
    }
    return false;
}

// The pointer leads into buffer_ and holds only until the next call, which may refill the buffer.
const platform::JournalRecord* CChangeJrnl::enumNext()
{
    for (;;) {
        // With a full batch of 128, current_ runs from 0 to 127; at 127 the test 128 < 128 fails
        // and the next batch is read.
        if (handedOut_ && current_ + 1 < buffer_.size()) {
            ++current_;
        } else {
            buffer_.clear();
            handedOut_ = false;
            int64_t next = readData.startUsn;
            if (!volume_ || !volume_->read(readData.journalId, readData.startUsn, kRecordsPerRead, buffer_, &next)) {
                logLastError("ChangeJrnl Init Error:");
                throw MorluxException("Journal deleted, started over", -1);
            }
            // The position moves past the whole batch before its first record is handed out. If a
            // listener stops midway, startUsn is therefore already beyond records it has not seen.
            readData.startUsn = next;
            if (buffer_.empty())
                return nullptr;
            current_ = 0;
            handedOut_ = true;
        }
        // A record with no reason bit in the mask is passed over and the loop goes on, reading
        // further batches if need be. A reason of 0 never matches, even with all mask bits set.
        if (buffer_[current_].reason & readData.reasonMask)
            return &buffer_[current_];
    }
}

// A file whose name is not valid UTF-8 cannot be kept in the catalog: it is
// logged and left out. A folder goes on (its entry keeps the tree whole), but
// the files below it cannot be reached by their names and are logged too.
bool CChangeJrnl::skipsName(const platform::JournalRecord& record) const
{
    if (isUtf8Name(record.name))
        return false;
    skipNameNotUtf8(mountPoint_ + ": " + escapedName(record.name) + " (in the folder of id " +
                    QString::number(record.parentFrn) + ")");
    return !(record.attributes & platform::kAttributeDirectory);
}

// The name test works even when the folder had no inode at lookup, for example because it was
// deleted since. The inode tests catch the folder under another name and the items directly in it.
// Without the check for 0, records with an id of 0 would match while there is no such folder.
bool CChangeJrnl::isOfSnapshotFolder(const platform::JournalRecord& record) const
{
    return (record.parentFrn == rootInode_ && record.name == platform::kSnapshotFolderName) ||
           (snapshotFolderInode_ != 0 && (record.parentFrn == snapshotFolderInode_ || record.frn == snapshotFolderInode_));
}

// The inodes are looked up once, before the first record, and serve for the whole reading.
void CChangeJrnl::readJournal(NTFSChangeListener& listener)
{
    rootInode_ = inodeOf(mountPoint_);
    snapshotFolderInode_ = inodeOf(mountPoint_ + '/' + QLatin1String(platform::kSnapshotFolderName));
    while (const platform::JournalRecord* record = enumNext()) {
        if (skipsName(*record) || isOfSnapshotFolder(*record))
            continue;
        if (!listener.onRecord(UsnRecordRef{mountPoint_, nameText(record->name), record}))
            return;
    }
}

// The query is made for its success, which may start the journal; its data is not used. One record
// object is refilled for each item, so a listener must copy what it wants to keep.
bool CChangeJrnl::enumMft(MFTRecordListener& listener)
{
    platform::JournalData data;
    if (!Query(data))
        return false;
    platform::JournalRecord record;
    const platform::VolumeWalker walker(QFile::encodeName(mountPoint_).toStdString());
    return walker.walk([&](const platform::VolumeEntry& entry) {
        record.frn = entry.frn;
        record.parentFrn = entry.parentFrn;
        record.attributes = entry.isDirectory ? platform::kAttributeDirectory : 0;
        record.name = entry.name;
        // True here means "go on with the walk", so a skipped name does not end it.
        if (skipsName(record))
            return true;
        return listener.onRecord(UsnRecordRef{mountPoint_, nameText(record.name), &record});
    });
}

bool ScanMFT(const QString& mountPoint, MFTRecordListener& listener)
{
    CChangeJrnl journal;
    if (!journal.init(mountPoint)) {
        logLastError("ScanMFT, create journal failed, err=");
        return false;
    }
    platform::JournalData data;
    if (!journal.Query(data)) {
        logLastError("Initialize(), failed: err=");
        logLastError("ScanMFT Initialize failed, err=");
        return false;
    }
    // A volume that cannot be listed must not pass for an empty one.
    if (!journal.enumMft(listener)) {
        logLastError("ScanMFT, walk failed, err=");
        return false;
    }
    return true;
}

// True also when the listener stopped early. The exception enumNext throws for a lost position is
// not caught here and reaches the caller.
bool ScanJnl(const QString& mountPoint, int64_t startUsn, NTFSChangeListener& listener)
{
    CChangeJrnl journal;
    if (!journal.init(mountPoint)) {
        logLastError("ScanJnl, cj.init() failed, err=");
        return false;
    }
    platform::JournalData data;
    if (!journal.Query(data)) {
        logLastError("Initialize(), failed: err=");
        logLastError("ScanJnl Initialize failed, err=");
        return false;
    }
    journal.readData.startUsn = startUsn < 1 ? data.firstUsn : startUsn;
    journal.readData.reasonMask = 0xFFFFFFFF;
    // The id is the one just queried, so the reading itself cannot tell whether a saved startUsn
    // came from an earlier journal.
    journal.readData.journalId = data.journalId;
    journal.readJournal(listener);
    return true;
}

namespace {

// Throws instead of returning a default, so that a failure cannot be taken for a USN or id of 0.
// Each call opens and queries the journal anew, and may start it.
platform::JournalData queryJournal(const QString& mountPoint, const QString& initMessage, const QString& queryMessage)
{
    CChangeJrnl journal;
    if (!journal.init(mountPoint)) {
        logLastError(initMessage);
        throw MorluxException("Journal Init Failed", -1);
    }
    platform::JournalData data;
    if (!journal.Query(data)) {
        logLastError(queryMessage);
        throw MorluxException("Journal Query Failed", -1);
    }
    return data;
}

}  // namespace

int64_t GetNextUsn(const QString& mountPoint)
{
    return queryJournal(mountPoint, "GetNextUsn, cj.init failed, err=", "GetNextUsn error, err=").nextUsn;
}

uint64_t GetJournalID(const QString& mountPoint)
{
    return queryJournal(mountPoint, "GetJournalID, cj.init failed, err=", "GetJournalID error, err=").journalId;
}
