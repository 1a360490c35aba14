/*
 * Sends the catalog and options databases to the store in two steps on two threads. The engine
 * thread looks up each database's entry and parent id, makes both copies, raises the running flag
 * and queues a job. The job, on a pool thread, stores the options copy, then the catalog copy,
 * then saves the store information and last the time of the backup. Each step needs the one before
 * it to have succeeded, so a failed run leaves the old time in place.
 */
#include "service/CatalogBackup.h"

#include "catalog/ICatalog.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/ProgramFolder.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/ThreadHandoff.h"
#include "foundation/VolumeHelpers.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/DeflateSource.h"
#include "foundation/streams/ObjectDigest.h"
#include "foundation/streams/WinFileSource.h"
#include "service/BackupEngine.h"
#include "service/FolderScanner.h"
#include "storage/AccountKey.h"
#include "storage/IStore.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <memory>
#include <optional>

namespace {

void log(const QString& message) { ServiceLog::instance().write(message); }

// Yields nothing when the file's entry cannot be read or its folder has no positive id in the
// catalog. An id of 0 is taken as "not recorded yet": the folder's path is then resolved once and
// the id asked for again. A negative id is not retried.
std::optional<DatabaseToCopy> databaseToCopy(ICatalog* catalog, const QString& volid, const QString& path)
{
    DatabaseToCopy database;
    database.path = path;
    const QFileInfo file(path);
    if (!makeFileEntryRecord(file, volid, database.entry))
        return std::nullopt;
    database.parentId = catalog->dentryIdOf(volid, database.entry.pfrn);
    if (database.parentId == 0) {
        catalog->resolvePathIds(volid, file.absolutePath());
        database.parentId = catalog->dentryIdOf(volid, database.entry.pfrn);
    }
    if (database.parentId <= 0)
        return std::nullopt;
    return database;
}

}  // namespace

// Runs on the engine thread up to the queuing of the job. Every early return leaves the running
// flag as it was, so a later pass is free to try again.
void CatalogBackupStage::backupCatalogDb(ICatalog* catalog, IStore* store, std::atomic<bool>& running)
{
    const QString catalogPath = catalogDbPath();
    const QString optionsPath = optionsDbPath();
    const QString volid = dataVolumeId();
    // The data folder's volume may have no protected folder, and so no
    // tables of its own yet.
    if (!catalog->addDataVolume(driveRoot(catalogPath), volid)) {
        log("Cannot backup db:" + catalogPath);
        return;
    }
    const auto catalogDb = databaseToCopy(catalog, volid, catalogPath);
    if (!catalogDb) {
        log("Cannot backup db:" + catalogPath);
        return;
    }
    const auto optionsDb = databaseToCopy(catalog, volid, optionsPath);
    if (!optionsDb) {
        log("Cannot backup db:" + optionsPath);
        return;
    }
    // The second copy is not tried when the first fails. Both paths are removed all the same,
    // since removing a file that is not there does no harm and a half-made copy must not stay
    // behind.
    if (!BackupEngine::copyDatabase(catalog->catalogDb(), DBBackupJob::copyPathOf(catalogPath)) ||
        !BackupEngine::copyDatabase(catalog->optionsDb(), DBBackupJob::copyPathOf(optionsPath))) {
        QFile::remove(DBBackupJob::copyPathOf(catalogPath));
        QFile::remove(DBBackupJob::copyPathOf(optionsPath));
        log("Failed to copy databases");
        return;
    }
    // Set before the job is queued, because the job clears it. Set afterwards, a quick job could
    // clear it first and the flag would then stay true with nothing running.
    running = true;
    // Not counted among the store jobs: the pending pass does not wait for it.
    auto job = std::make_unique<DBBackupJob>(catalog, store, *catalogDb, *optionsDb, volid, running);
    // Pairs with handoffAcquire at the top of run(). It has to come before start(), as the pool
    // owns the job from then on and deletes it after run() returns.
    handoffRelease(job.get());
    QThreadPool::globalInstance()->start(job.release(), 0);
}

DBBackupJob::DBBackupJob(ICatalog* catalog, IStore* store, DatabaseToCopy catalogDb, DatabaseToCopy optionsDb,
                         QString volid, std::atomic<bool>& running)
    : catalog_(catalog),
      store_(store),
      catalogDb_(std::move(catalogDb)),
      optionsDb_(std::move(optionsDb)),
      volid_(std::move(volid)),
      running_(running)
{
}

QString DBBackupJob::copyPathOf(const QString& databasePath) { return databasePath + QStringLiteral(".tarvikbk"); }

void DBBackupJob::run()
{
    handoffAcquire(this);
    // Declared outside the try block, so it acts after an early return and after the catch alike.
    // The copies go before the flag is cleared: once it is false, a new pass may write fresh
    // copies to the same two paths.
    struct AtEnd {
        DBBackupJob& job;
        ~AtEnd()
        {
            QFile::remove(copyPathOf(job.optionsDb_.path));
            QFile::remove(copyPathOf(job.catalogDb_.path));
            job.running_ = false;
        }
    } atEnd{*this};
    try {
        // When the options copy fails, the catalog copy is not sent at all, as the store
        // information needs both.
        if (!directDbBackup(optionsDb_))
            return;
        const bool catalogStored = directDbBackup(catalogDb_);
        if (isTransferBlocked() || !catalogStored)
            return;
        // Comes before updateStoreInfo, which asks the catalog for the latest tokens of the
        // versions handed over above.
        catalog_->flushVersions();
        // Written only once the store information names both copies, so a
        // failure anywhere before makes the next pass try again.
        if (updateStoreInfo())
            writeLastDbBackup(QDateTime::currentDateTimeUtc());
    } catch (...) {
        log("Exception in DBBackupJob::run()");
    }
}

bool DBBackupJob::directDbBackup(const DatabaseToCopy& database)
{
    const QString copy = copyPathOf(database.path);
    PendingFileRow row;
    row.frn = database.entry.frn;
    row.pfrn = database.entry.pfrn;
    row.name = database.entry.name;
    row.volid = volid_;
    bool handedOver = false;
    // The copy serves as both path and source, so digest, size and attributes are those of the
    // copy. Name and ids in row come from the live database, and the version is therefore listed
    // under the database's own name, without the copy's suffix.
    StoreRecord* record = prepareRecordNocheck(row, copy, copy, database.parentId);
    if (!record) {
        log("directDbBackup, prepareRecordNocheck failed for:" + copy);
    } else if (catalog_->addVersion(record)) {
        // The same content is stored already.
        handedOver = true;
    } else {
        // As a store job does: the content stays claimed until its version
        // is written or the claim is given up.
        bool stored = false;
        try {
            DeflateSource source(std::make_unique<WinFileSource>(copy));
            source.setSize(record->storedSize);
            stored = store_->storeData(&source, record->md5Hex, record->md5Base64);
        } catch (...) {
            stored = false;
        }
        if (stored) {
            record->state = RecordStored;
            catalog_->queueVersion(record);
            handedOver = true;
        } else {
            // The record's content was claimed but never stored. Giving up the claim lets a later
            // attempt with the same content start anew.
            catalog_->dropInFlight(record->md5Hex);
        }
    }
    QFile::remove(copy);
    return handedOver;
}

// The caller takes over the returned record. A MorluxException is noted only in the debug output
// here, but directDbBackup writes a line to the service log for every null result.
StoreRecord* DBBackupJob::prepareRecordNocheck(const PendingFileRow& row, const QString& path,
                                               const QString& sourcePath, qint64 parentId)
{
    auto record = std::make_unique<StoreRecord>(row.id);
    try {
        digestCompressed(sourcePath, record.get());
    } catch (const MorluxException& e) {
        qDebug() << "Error in VolDataEngine::prepareRecord:" << e.code;
        return nullptr;
    } catch (...) {
        log("Unknown Exception in VolDataEngine::prepareRecord");
        log(sourcePath);
        return nullptr;
    }
    record->volid = volid_;
    record->parentId = parentId;
    record->name = row.name;
    // The length of the copy before deflating, whereas the digest was taken over the deflated
    // bytes.
    record->size = QFileInfo(sourcePath).size();
    record->state = RecordPrepared;
    record->attrs = attributeText(path);
    return record.release();
}

bool DBBackupJob::updateStoreInfo()
{
    StoreInfo info;
    info.storeId = readStoreId();
    int32_t size = 0;
    info.catalogToken = catalog_->getLatestCataDBToken(size);
    info.catalogSize = size;
    info.optionsToken = catalog_->getLatestCataDBToken();
    // One token is not enough: store information naming a single database is never saved, and the
    // false result keeps run() from writing the backup time.
    if (info.catalogToken.isEmpty() || info.optionsToken.isEmpty()) {
        log("DB token is not found, store info is not saved.");
        return false;
    }
    info.hostName = hostName();
    const QString key = currentAccountKey();
    // An empty account key ends here without a call to the store, and is logged like a failed
    // save.
    if (!key.isEmpty() && store_->saveStoreInfo(key, info)) {
        log("store info saved successfully.");
        return true;
    }
    log("Failed to save store info.");
    return false;
}
