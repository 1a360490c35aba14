/*
 * Collects a volume's folders in entries_ and writes them to the catalog. runMftScan adds the
 * root, lets ScanMFT pass records to onRecord, and then in one transaction reconciles the entries,
 * resolves parents, adds nextUsn_ to the history and marks the full scan done, so that the mark is
 * not kept without the rest.
 */
#include "service/DirScanner.h"

#include "catalog/ICatalog.h"
#include "catalog/SqlExec.h"
#include "foundation/NumberText.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/state/EngineState.h"
#include "service/DentryReconciler.h"

DirScanner::DirScanner(ICatalog* catalog, const QString& volid, const QString& rootPath, int64_t nextUsn)
    : catalog_(catalog), volid_(volid), rootPath_(rootPath), nextUsn_(nextUsn)
{
}

bool DirScanner::addRootEntry()
{
    uint64_t frn = 0;
    if (!fileIdOf(rootPath_, frn))
        return false;
    DentryRecord root;
    root.volid = volid_;
    root.name = rootEntryName(rootPath_);
    root.frn = static_cast<qint64>(frn);
    // Parent 0 marks the top of the tree; DentryReconciler stops there when it builds a path.
    root.pfrn = 0;
    root.attrs = attributeText(rootPath_);
    entries_.push_back(root);
    return true;
}

bool DirScanner::onRecord(const UsnRecordRef& ref)
{
    const platform::JournalRecord& r = *ref.record;
    if (r.attributes & platform::kAttributeDirectory) {
        DentryRecord entry;
        entry.volid = volid_;
        entry.name = ref.name;
        entry.frn = static_cast<qint64>(r.frn);
        entry.pfrn = static_cast<qint64>(r.parentFrn);
        entries_.push_back(entry);
    }
    return !isTransferBlocked();
}

void DirScanner::runMftScan()
{
    if (!addRootEntry())
        return;
    if (!ScanMFT(rootPath_, *this))
        return;
    // Checked again after the walk: entries_ may be cut short, and retireUnseen would mark the
    // folders not reached as deleted.
    if (isTransferBlocked())
        return;
    SqlTransaction transaction(catalog_->catalogDb());
    const bool ok = commitDentries() && catalog_->resolveParentIds(volid_) && catalog_->addHistory(volid_, nextUsn_) &&
                    catalog_->setFullScanDone(volid_);
    if (!ok)
        transaction.markFailed();
    transaction.end();
}

bool DirScanner::commitDentries()
{
    ServiceLog::instance().write(rootPath_ + " total folders:" + numberText(static_cast<int64_t>(entries_.size())));
    DentryReconciler reconciler(catalog_, volid_);
    // Comes first because it fills the set of live ids that updateLive looks in.
    bool ok = reconciler.retireUnseen(entries_);
    for (size_t i = 0; ok && i < entries_.size(); ++i) {
        const DentryRecord& entry = entries_[i];
        bool updated = true;
        // False means that no live row has this frn, so the folder is inserted.
        if (reconciler.updateLive(entry, &updated)) {
            ok = updated;
        } else {
            ok = catalog_->commitDentryNoID(volid_, entry);
        }
        if (!ok)
            ServiceLog::instance().write("Dentry commit failed:" + entry.name);
    }
    entries_.clear();
    return ok;
}
