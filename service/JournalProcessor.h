#pragma once

#include "service/ChangeJrnl.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class ICatalog;
struct FileEntryRecord;

// Takes every journal record of one change-journal pass of a volume: folder
// records go to the catalog's directory tree, changed files that pass the
// filters become pending rows, written in batches with the position reached.
//
// The saved position is the next USN to read: a flush saves the USN after the
// last record handled, the volume scan and the recovery save the journal's
// next USN. So no record at the saved position was handled before.
class JournalProcessor : public NTFSChangeListener {
public:
    static constexpr size_t kBatchLimit = 1000;
    static constexpr int kDirectoryLogEvery = 500;

    JournalProcessor(ICatalog* catalog, const QString& volid, int64_t savedUsn);
    ~JournalProcessor() override;
    JournalProcessor(const JournalProcessor&) = delete;
    JournalProcessor& operator=(const JournalProcessor&) = delete;

    bool onRecord(const UsnRecordRef& ref) override;
    // Commits the batch's pending rows, and only then saves the position. A
    // batch that could not be written is logged and leaves the position
    // before it for the rest of the pass, and the read stops.
    virtual void flush();

    int64_t savedUsn() const { return savedUsn_; }

private:
    bool onDirectory(const UsnRecordRef& ref);
    // False when the read is to stop.
    bool queueFile(const UsnRecordRef& ref, bool* handled);
    void passOnInfoChanges(const UsnRecordRef& ref);
    // False when any row of the batch is not in the queue.
    bool writeBatch();

    ICatalog* catalog_;
    QString volid_;
    std::vector<std::unique_ptr<FileEntryRecord>> batch_;
    // Folder paths by frn, for the files of the records read since the last
    // folder record (which may have moved or renamed any folder).
    std::unordered_map<int64_t, QString> folderPaths_;
    QString pathOf(const QString& name, int64_t parentFrn);
    int64_t savedUsn_;
    // Where the next pass starts reading as this pass saved it.
    int64_t position_ = savedUsn_;
    int64_t lastUsn_ = 0;
    bool failed_ = false;
    bool anyHandled_ = false;
    int32_t directoryCount_ = 0;
};
