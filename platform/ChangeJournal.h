#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The change journal of a mounted volume: a recorder inside this process
// watches the whole filesystem and keeps its changes as numbered records.
namespace platform {

// Reason bits of a journal record; a record may carry several.
enum JournalReason : uint32_t {
    ReasonDataOverwrite = 0x1,
    ReasonDataExtend = 0x2,
    ReasonDataTruncation = 0x4,
    ReasonFileCreate = 0x100,
    ReasonFileDelete = 0x200,
    ReasonRenameOldName = 0x1000,
    ReasonRenameNewName = 0x2000,
    ReasonBasicInfoChange = 0x8000,
    ReasonClose = 0x80000000u,
};

inline constexpr uint32_t kAttributeDirectory = 0x10;

struct JournalRecord {
    int64_t usn = 0;
    uint64_t frn = 0;        // inode number of the item
    uint64_t parentFrn = 0;  // inode number of the folder holding the name
    uint32_t reason = 0;
    uint32_t attributes = 0;  // kAttributeDirectory for folders
    std::string name;         // the name inside the parent, as bytes
};

struct JournalData {
    uint64_t journalId = 0;  // positive, new at every start and after any loss
    int64_t firstUsn = 0;    // the oldest record still kept
    int64_t nextUsn = 0;     // the number the next record will get
};

// One volume's journal as a caller sees it. Every failure sets the thread's
// last error (platform/SystemError.h).
class IChangeJournal {
public:
    virtual ~IChangeJournal() = default;

    // False with ErrorJournalNotActive when no recorder runs for the volume.
    virtual bool query(JournalData& data) = 0;
    // Starts the volume's recorder unless one runs.
    virtual bool create() = 0;
    // Appends up to maxRecords records from startUsn on and sets *nextStart to
    // where the following read begins; never waits for new records. Fails with
    // ErrorJournalEntryDeleted when journalId is not the current journal or
    // startUsn lies outside [firstUsn, nextUsn].
    virtual bool read(uint64_t journalId, int64_t startUsn, size_t maxRecords,
                      std::vector<JournalRecord>& records, int64_t* nextStart) = 0;
};

// The journal of the volume mounted at mountPoint (the mount's root folder);
// null with the last error set when the path is not the root of a mount.
std::unique_ptr<IChangeJournal> openChangeJournal(const std::string& mountPoint);

// Stops the volume's recorder; the next create starts a new journal.
void stopChangeJournal(const std::string& mountPoint);

// Records a recorder keeps before the oldest go; applies to recorders started later.
inline constexpr size_t kDefaultJournalCapacity = 262144;
void setChangeJournalCapacity(size_t records);

}  // namespace platform
