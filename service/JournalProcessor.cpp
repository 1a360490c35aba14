#include "service/JournalProcessor.h"

#include "catalog/ICatalog.h"
#include "catalog/SqlExec.h"
#include "foundation/FileFilter.h"
#include "foundation/NumberText.h"
#include "foundation/PathFilter.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/state/EngineState.h"

namespace {

constexpr uint32_t kDataChanged = platform::ReasonDataOverwrite | platform::ReasonRenameNewName |
                                  platform::ReasonDataExtend | platform::ReasonDataTruncation;
constexpr uint32_t kNamedStreamChanged = 0x10 | 0x20 | 0x40 | 0x200000;
constexpr uint32_t kSecurityChanged = 0x800;

// The service's own databases; the comparison regards case.
const QString kOwnDatabaseEnding = QStringLiteral(".Tarvik.db3");

}  // namespace

JournalProcessor::JournalProcessor(ICatalog* catalog, const QString& volid, int64_t savedUsn)
    : catalog_(catalog), volid_(volid), savedUsn_(savedUsn)
{
}

JournalProcessor::~JournalProcessor() = default;

bool JournalProcessor::onRecord(const UsnRecordRef& ref)
{
    const platform::JournalRecord& r = *ref.record;
    if (r.attributes & platform::kAttributeDirectory)
        return onDirectory(ref);

    bool handled = true;
    if (r.reason & kDataChanged) {
        const bool goOn = queueFile(ref, &handled);
        if (!handled) {
            lastUsn_ = r.usn;
            anyHandled_ = true;
            return goOn;
        }
    }
    passOnInfoChanges(ref);
    lastUsn_ = r.usn;
    anyHandled_ = true;
    // After a failed batch the rest of the journal is read at the next pass.
    return !failed_;
}

bool JournalProcessor::onDirectory(const UsnRecordRef& ref)
{
    folderPaths_.clear();
    ++directoryCount_;
    if (directoryCount_ % kDirectoryLogEvery == 0)
        ServiceLog::instance().write("Directory Journal records processed:" + numberText(directoryCount_));
    // False means transfer became blocked; the record is read again next time.
    if (!catalog_->applyUsnRecord(ref))
        return false;
    lastUsn_ = ref.record->usn;
    anyHandled_ = true;
    return true;
}

bool JournalProcessor::queueFile(const UsnRecordRef& ref, bool* handled)
{
    // *handled false: the file was rejected; the record's other changes are
    // not passed on either.
    *handled = false;
    if (!FileFilter::instance().accept(ref.name) || ref.name.endsWith(kOwnDatabaseEnding))
        return true;
    const platform::JournalRecord& r = *ref.record;
    const QString path = pathOf(ref.name, static_cast<int64_t>(r.parentFrn));
    if (path.isEmpty() || !PathFilter::instance().accept(path))
        return !isTransferBlocked();

    auto record = std::make_unique<FileEntryRecord>();
    int64_t size = 0;
    record->attrs = attributeTextAndSize(path, size);
    record->volid = volid_;
    record->name = ref.name;
    record->frn = static_cast<int64_t>(r.frn);
    record->pfrn = static_cast<int64_t>(r.parentFrn);
    record->dentryId = -1;
    record->pid = -1;
    record->size = size;
    batch_.push_back(std::move(record));
    *handled = true;
    lastUsn_ = r.usn;
    anyHandled_ = true;
    if (batch_.size() > kBatchLimit)
        flush();
    return true;
}

QString JournalProcessor::pathOf(const QString& name, int64_t parentFrn)
{
    const auto known = folderPaths_.find(parentFrn);
    if (known != folderPaths_.end())
        return joinedPath(known->second, name);
    // Only folders with an entry are kept: a missing one may be made later.
    if (catalog_->dentryIdOf(volid_, parentFrn) > 0) {
        const QString folder = catalog_->fullPath(QString(), parentFrn, volid_);
        folderPaths_.emplace(parentFrn, folder);
        return joinedPath(folder, name);
    }
    return catalog_->fullPath(name, parentFrn, volid_);
}

void JournalProcessor::passOnInfoChanges(const UsnRecordRef& ref)
{
    const uint32_t reason = ref.record->reason;
    if (reason & kNamedStreamChanged)
        catalog_->updateStreams(ref);
    if (reason & kSecurityChanged)
        catalog_->updateSecurity(ref);
    if (reason & platform::ReasonBasicInfoChange)
        catalog_->updateAttributes(ref);
}

void JournalProcessor::flush()
{
    // Reading a record twice is harmless (one pending row per folder and
    // name); a position ahead of rows that were lost is not. So once a batch
    // failed, no later flush of this pass moves the position.
    if (failed_)
        return;
    if (!batch_.empty() && !writeBatch()) {
        failed_ = true;
        ServiceLog::instance().write("Journal batch not queued; the next pass reads the journal again from USN:" +
                                     numberText(position_));
        return;
    }
    if (anyHandled_ && catalog_->saveNextUsn(volid_, lastUsn_ + 1))
        position_ = lastUsn_ + 1;
}

bool JournalProcessor::writeBatch()
{
    SqlTransaction transaction(catalog_->pendingDb());
    bool written = true;
    for (const auto& record : batch_) {
        // The whole batch is read again, so the rest is not tried: each row
        // would wait out the same busy database.
        if (!catalog_->addPendingFile(*record)) {
            transaction.markFailed();
            written = false;
            break;
        }
    }
    batch_.clear();
    return transaction.end() && written;
}
