#pragma once

#include "catalog/UsnRecordRef.h"
#include "platform/ChangeJournal.h"

#include <QString>

#include <memory>
#include <vector>

// Receives journal records; false stops the reading.
class NTFSChangeListener {
public:
    virtual ~NTFSChangeListener() = default;
    virtual bool onRecord(const UsnRecordRef& ref) = 0;
};

// Receives every item of the volume (usn and reason 0); false stops the walk.
class MFTRecordListener {
public:
    virtual ~MFTRecordListener() = default;
    virtual bool onRecord(const UsnRecordRef& ref) = 0;
};

// One use of a volume's change journal: open, query (starting the journal
// when it is not running), then read records or list the volume's items.
class CChangeJrnl {
public:
    // Records taken from the journal per read.
    static constexpr size_t kRecordsPerRead = 128;

    struct ReadData {
        int64_t startUsn = 0;
        uint32_t reasonMask = 0xFFFFFFFF;
        uint64_t journalId = 0;
    };

    CChangeJrnl() = default;
    CChangeJrnl(const CChangeJrnl&) = delete;
    CChangeJrnl& operator=(const CChangeJrnl&) = delete;

    bool init(const QString& mountPoint);
    bool Query(platform::JournalData& data);
    // The next record from readData's start USN on, or null at the end of the
    // journal. Throws MorluxException when the position is no longer there.
    const platform::JournalRecord* enumNext();
    void readJournal(NTFSChangeListener& listener);
    bool enumMft(MFTRecordListener& listener);

    ReadData readData;

private:
    bool skipsName(const platform::JournalRecord& record) const;
    // The records of our snapshots' folder at the root and of what is in it.
    bool isOfSnapshotFolder(const platform::JournalRecord& record) const;
    bool create();

    QString mountPoint_;
    std::unique_ptr<platform::IChangeJournal> volume_;
    std::vector<platform::JournalRecord> buffer_;
    size_t current_ = 0;
    bool handedOut_ = false;
    uint64_t rootInode_ = 0;
    uint64_t snapshotFolderInode_ = 0;  // 0 while there is none
};

bool ScanMFT(const QString& mountPoint, MFTRecordListener& listener);
// startUsn below 1 (0, or -1 for no saved position) starts at the first USN.
bool ScanJnl(const QString& mountPoint, int64_t startUsn, NTFSChangeListener& listener);
int64_t GetNextUsn(const QString& mountPoint);
uint64_t GetJournalID(const QString& mountPoint);
