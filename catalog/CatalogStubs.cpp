/*
 * Answers DBCatalog's calls at once, without a database, a lock or any stored state, so a program
 * can link and run with a catalog that remembers nothing. Lookups report that nothing is known,
 * and the calls that take a record still free it, so ownership works as with a real catalog.
 * CatalogVersions.cpp defines some of the same members, so one program can link only one of the
 * two.
 */
#include "catalog/DBCatalog.h"
#include "catalog/IPendingFileProcessor.h"
#include "service/ChangeJrnl.h"

#include <QFileInfo>

// The catalog owns the record from this call on, so it has to be deleted here; the caller must not
// touch it afterwards.
bool DBCatalog::queueVersion(StoreRecord* record) { delete record; return true; }
// True means the record is settled and the caller has no content to store. The implementation in
// CatalogVersions.cpp returns false for new content and keeps the record listed as in flight;
// nothing is listed here.
bool DBCatalog::addVersion(StoreRecord* record) { delete record; return true; }
bool DBCatalog::flushIfFull() { return true; }
bool DBCatalog::flushVersions() { return true; }
qint64 DBCatalog::findImage(const QString&) { return -1; }
bool DBCatalog::hasImage(const QString&) { return false; }
void DBCatalog::dropInFlight(const QString&) {}
// With no save time to compare against, every file counts as changed, the same answer
// CatalogVersions.cpp gives when it cannot tell.
bool DBCatalog::isChangedSinceLastVersion(const QString&, const QFileInfo&) { return true; }
bool DBCatalog::saveNextUsn(const QString&, qint64) { return false; }
// 0 is not a usable id: addDataVolume tests for more than 0, so it goes on to commitDentry, whose
// 0 then makes it return false.
qint64 DBCatalog::dentryIdOf(const QString&, qint64) { return 0; }
QString DBCatalog::fullPath(const QString& name, qint64, const QString&) { return name; }
qint64 DBCatalog::commitDentry(const QString&, const DentryRecord&) { return 0; }
bool DBCatalog::commitDentryNoID(const QString&, const DentryRecord&) { return false; }
bool DBCatalog::resolveParentIds(const QString&) { return false; }
bool DBCatalog::setDentryAttributes(const QString&, const QString&, qint64) { return false; }
bool DBCatalog::clearFullScanDone(const QString&) { return false; }
qint64 DBCatalog::loadNextUsn(const QString&) { return -1; }
bool DBCatalog::updateStreams(const UsnRecordRef&) { return true; }
bool DBCatalog::updateSecurity(const UsnRecordRef&) { return true; }
bool DBCatalog::updateAttributes(const UsnRecordRef&) { return true; }
bool DBCatalog::applyUsnRecord(const UsnRecordRef&) { return true; }
bool DBCatalog::setFullScanDone(const QString&) { return false; }
bool DBCatalog::isFullScanDone(const QString&, const QString&) { return false; }
bool DBCatalog::resolvePathIds(const QString&, const QString&) { return false; }
// The size is set as well, so a caller's variable never keeps an old or uninitialised value beside
// the empty token.
QString DBCatalog::getLatestCataDBToken(int32_t& size) { size = 0; return {}; }
QString DBCatalog::getLatestCataDBToken() { return {}; }
bool DBCatalog::hasImages() { return false; }
QString DBCatalog::lastSnapshotGuid(const QString&) { return {}; }
void DBCatalog::markSnapshotPending(const QString&) {}
void DBCatalog::markSnapshotCreated(const QString&, const QUuid&) {}
void DBCatalog::markAllSnapshotsDeleted() {}
void DBCatalog::markSnapshotDeleted(const QString&) {}
bool DBCatalog::isSnapshotDue(const QString&) { return false; }
void DBCatalog::makeSnapshotDue(const QString&) {}
bool DBCatalog::setLastProtection() { return false; }
bool DBCatalog::readTotals(CatalogTotals&) { return true; }
void DBCatalog::publishTotals() {}
bool DBCatalog::addHistory(const QString&, qint64) { return false; }
void DBCatalog::processPendingFiles(IPendingFileProcessor*, const QString&) {}
void DBCatalog::incPendingTryCount(qint64) {}
void DBCatalog::parkPendingFile(qint64) {}
bool DBCatalog::clearPendingFiles(const QString&) { return false; }
qint64 DBCatalog::pendingCount(const QString&) { return 0; }
qint64 DBCatalog::pendingSize(const QString&) { return 0; }
bool DBCatalog::addPendingFile(const FileEntryRecord&) { return false; }
void DBCatalog::resetPendingTryCounts() {}
