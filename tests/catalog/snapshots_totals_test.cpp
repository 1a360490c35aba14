/*
 * Checks when SQLiteCatalog holds a volume due for a shadow copy, how it sums up stored images,
 * and how it finds the newest copy of its own database. The fixture gives a test an open catalog
 * with one volume; direct SQL then sets up times and rows, and the results are read back through
 * the catalog. Totals go from the image table through readTotals() into CatalogTotals, and
 * publishTotals() puts them into the shared engine state. The last test uses a mounted loop volume
 * instead, where the databases' folder needs its entries before versions are queued and flushed.
 */
#include "catalog/SQLiteCatalog.h"
#include "catalog/SqlExec.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/VolumeHelpers.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "tests/catalog/CatalogTestSupport.h"
#include "tests/support/LoopVolume.h"

#include <QDateTime>
#include <mutex>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

namespace {

// Runs while the program's globals are set up, so the environment is installed before gtest starts
// a test.
const auto* const kEnvironment = MachineRootEnvironment::install();

class SnapshotsTotalsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        useFreshStoreId();
        catalog_ = std::make_unique<SQLiteCatalog>(catalogDbPath());
        ASSERT_TRUE(catalog_->open());
        ASSERT_TRUE(catalog_->addVolume(mount_.path(), volid_, QStringLiteral("Data")));
    }

    QVariant volInfo(const QString& column)
    {
        return selectValue(catalog_->catalogDb(), QStringLiteral("SELECT %1 FROM vol_info WHERE volid='%2'").arg(column, volid_))
            .value_or(QVariant());
    }
    // Writes local time without a zone, the form in which the tests also parse it back. Without a
    // WHERE clause it changes each row of vol_info, which is fine while the fixture has one
    // volume.
    void setSnapshotTime(const QDateTime& local)
    {
        ASSERT_TRUE(execSql(catalog_->catalogDb(), QStringLiteral("UPDATE vol_info SET last_snapshot_time='%1'")
                                                       .arg(local.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")))));
    }
    void addVersionRow()
    {
        ASSERT_TRUE(execSql(catalog_->catalogDb(),
                            QStringLiteral("INSERT INTO file_%1 (pdentry_id, name, img_id) VALUES (1, 'a', 1)").arg(volid_)));
    }

    // Declared before catalog_ and so destroyed after it: the catalog is gone before the temporary
    // folder is removed.
    QTemporaryDir mount_;
    const QString volid_ = testVolid(5);
    std::unique_ptr<SQLiteCatalog> catalog_;
};

}  // namespace

TEST_F(SnapshotsTotalsTest, SnapshotStatesMoveThroughOnePass)
{
    EXPECT_EQ(volInfo("snapshot_state").toString(), QStringLiteral("deleted"));
    catalog_->markSnapshotPending(volid_);
    EXPECT_EQ(volInfo("snapshot_state").toString(), QStringLiteral("pending"));
    const QUuid set = QUuid::createUuid();
    catalog_->markSnapshotCreated(volid_, set);
    EXPECT_EQ(volInfo("snapshot_state").toString(), QStringLiteral("created"));
    EXPECT_EQ(catalog_->lastSnapshotGuid(volid_), set.toString(QUuid::WithBraces));
    EXPECT_EQ(catalog_->lastSnapshotGuid(volid_).size(), 38);
    EXPECT_LE(std::abs(QDateTime::fromString(volInfo("last_snapshot_time").toString(), "yyyy-MM-dd hh:mm:ss")
                           .secsTo(QDateTime::currentDateTime())),
              5);

    // Marking the volumes together changes the state but keeps the GUID; marking the single volume
    // also clears it.
    catalog_->markAllSnapshotsDeleted();
    EXPECT_EQ(volInfo("snapshot_state").toString(), QStringLiteral("deleted"));
    EXPECT_EQ(catalog_->lastSnapshotGuid(volid_), set.toString(QUuid::WithBraces));
    catalog_->markSnapshotDeleted(volid_);
    EXPECT_EQ(catalog_->lastSnapshotGuid(volid_), QString());
    EXPECT_EQ(catalog_->lastSnapshotGuid(testVolid(6)), QString());
}

TEST_F(SnapshotsTotalsTest, SnapshotFallsDueAfterTheInterval)
{
    // Without versions a volume needs no shadow copy, whatever its times.
    EXPECT_FALSE(catalog_->isSnapshotDue(volid_));
    addVersionRow();
    // Never had one: due.
    EXPECT_TRUE(volInfo("last_snapshot_time").isNull());
    EXPECT_TRUE(catalog_->isSnapshotDue(volid_));

    const QDateTime now = QDateTime::currentDateTime();
    // The interval is 43200 seconds, or 12 hours: a copy 43190 seconds old is not due, one 43210
    // seconds old is. The margin of 10 seconds keeps the test's own running time from tipping the
    // result.
    setSnapshotTime(now.addSecs(-43200 + 10));
    EXPECT_FALSE(catalog_->isSnapshotDue(volid_));
    setSnapshotTime(now.addSecs(-43200 - 10));
    EXPECT_TRUE(catalog_->isSnapshotDue(volid_));

    setSnapshotTime(now);
    catalog_->makeSnapshotDue(volid_);
    EXPECT_TRUE(catalog_->isSnapshotDue(volid_));
    EXPECT_FALSE(catalog_->isSnapshotDue(testVolid(6)));
}

// Dynamic files are stored only by the shadow-copy stage: a volume whose
// queue holds one is due before it has any version.
TEST_F(SnapshotsTotalsTest, QueuedDynamicFileMakesAVolumeWithoutVersionsDue)
{
    ASSERT_TRUE(catalog_->refreshFilters());
    auto queue = [&](const QString& name, qint64 frn) {
        FileEntryRecord record;
        record.volid = volid_;
        record.name = name;
        record.frn = frn;
        record.pfrn = 2;
        record.size = 10;
        ASSERT_TRUE(catalog_->addPendingFile(record));
    };
    // None of these three counts as dynamic: pst must be the last extension and needs its dot.
    // Mail.PST below does match, although it is in capitals.
    queue(QStringLiteral("notes.txt"), 11);
    queue(QStringLiteral("report.pst.txt"), 12);
    queue(QStringLiteral("mailpst"), 13);
    EXPECT_FALSE(catalog_->isSnapshotDue(volid_));
    queue(QStringLiteral("Mail.PST"), 14);
    EXPECT_TRUE(catalog_->isSnapshotDue(volid_));
    EXPECT_FALSE(catalog_->isSnapshotDue(testVolid(6)));
    // A parked row is never tried again: it makes nothing due.
    ASSERT_TRUE(execSql(catalog_->pendingDb(), QStringLiteral("UPDATE file_pending SET try_cnt=-1 WHERE name='Mail.PST'")));
    EXPECT_FALSE(catalog_->isSnapshotDue(volid_));
    // The interval still holds.
    ASSERT_TRUE(execSql(catalog_->pendingDb(), QStringLiteral("UPDATE file_pending SET try_cnt=0")));
    // Resetting try_cnt has made Mail.PST count again, and until now the volume had no snapshot
    // time. With a current one, the queued file is not enough.
    setSnapshotTime(QDateTime::currentDateTime());
    EXPECT_FALSE(catalog_->isSnapshotDue(volid_));
}

TEST_F(SnapshotsTotalsTest, TotalsSumTheImagesAndArePublished)
{
    CatalogTotals totals;
    // Set beforehand to show that readTotals() leaves lastProtection alone while no protection has
    // been recorded, though it succeeds and gives zeros for the sums.
    totals.lastProtection = QStringLiteral("kept");
    EXPECT_TRUE(catalog_->readTotals(totals));
    EXPECT_EQ(totals.files, 0);
    EXPECT_EQ(totals.bytes, 0);
    EXPECT_EQ(totals.storedBytes, 0);
    EXPECT_EQ(totals.lastProtection, QStringLiteral("kept"));
    EXPECT_FALSE(catalog_->hasImages());

    auto& db = catalog_->catalogDb();
    // files adds up rcnt, 2 + 1 + 0 = 3, but bytes takes each image once: 1000 + 300 - 1 = 1299.
    // Where compressed_size is 0 the full size counts as stored, so storedBytes is 400 + 300 - 1 =
    // 699.
    ASSERT_TRUE(execSql(db, "INSERT INTO image (md5, rcnt, img_size, compressed_size) VALUES ('a', 2, 1000, 400)"));
    ASSERT_TRUE(execSql(db, "INSERT INTO image (md5, rcnt, img_size, compressed_size) VALUES ('b', 1, 300, 0)"));
    ASSERT_TRUE(execSql(db, "INSERT INTO image (md5) VALUES ('c')"));  // never had a version: -1
    ASSERT_TRUE(catalog_->addHistory(volid_, 5));
    ASSERT_TRUE(catalog_->setLastProtection());

    EXPECT_TRUE(catalog_->readTotals(totals));
    EXPECT_EQ(totals.files, 3);
    EXPECT_EQ(totals.bytes, 1299);
    // The row that never had a version counts with its -1 in both sums.
    EXPECT_EQ(totals.storedBytes, 699);
    EXPECT_LE(std::abs(QDateTime::fromString(totals.lastProtection, "yyyy-MM-dd hh:mm:ss").secsTo(QDateTime::currentDateTime())), 5);
    EXPECT_TRUE(catalog_->hasImages());

    catalog_->publishTotals();
    // Taken only after publishTotals() has returned, and let go before the catalog is called
    // again, so that no catalog call can meet a lock held by this same thread.
    std::unique_lock lock(engineState().mutex);
    EXPECT_EQ(engineState().stats.filesProtected, 3);
    EXPECT_EQ(engineState().stats.bytesProtected, 1299);
    EXPECT_EQ(engineState().stats.bytesStored, 699);
    EXPECT_EQ(engineState().stats.lastProtected, totals.lastProtection);
    lock.unlock();

    // Totals follow every change, made through this connection or another.
    CatalogTotals again;
    EXPECT_TRUE(catalog_->readTotals(again));
    EXPECT_EQ(again.files, 3);
    EXPECT_EQ(again.lastProtection, totals.lastProtection);
    ASSERT_TRUE(execSql(db, "UPDATE image SET rcnt=5 WHERE md5='a'"));
    EXPECT_TRUE(catalog_->readTotals(again));
    EXPECT_EQ(again.files, 6);
    {
        // Opened by the first connection's name, it works on the same database. Its row brings
        // bytes to 1299 + 50 and storedBytes to 699 + 20; reading twice adds nothing twice.
        DbConnection other;
        ASSERT_TRUE(other.open(db.connectionName()));
        ASSERT_TRUE(execSql(other, "INSERT INTO image (md5, rcnt, img_size, compressed_size) VALUES ('d', 1, 50, 20)"));
    }
    EXPECT_TRUE(catalog_->readTotals(again));
    EXPECT_EQ(again.files, 7);
    EXPECT_EQ(again.bytes, 1349);
    EXPECT_EQ(again.storedBytes, 719);
    EXPECT_TRUE(catalog_->readTotals(again));
    EXPECT_EQ(again.storedBytes, 719);

    // A change rolled back takes its part of the totals with it; a deleted
    // row leaves them.
    {
        // A read on the same connection sees the uncommitted row, 7 + 4 = 11. After markFailed()
        // the end of the scope rolls it back, so the next read must come after the closing brace.
        SqlTransaction transaction(db);
        ASSERT_TRUE(execSql(db, "INSERT INTO image (md5, rcnt, img_size, compressed_size) VALUES ('e', 4, 10, 0)"));
        EXPECT_TRUE(catalog_->readTotals(again));
        EXPECT_EQ(again.files, 11);
        transaction.markFailed();
    }
    EXPECT_TRUE(catalog_->readTotals(again));
    EXPECT_EQ(again.files, 7);
    EXPECT_EQ(again.bytes, 1349);
    ASSERT_TRUE(execSql(db, "DELETE FROM image WHERE md5='d'"));
    EXPECT_TRUE(catalog_->readTotals(again));
    EXPECT_EQ(again.files, 6);
    EXPECT_EQ(again.bytes, 1299);
    EXPECT_EQ(again.storedBytes, 699);
}

// The catalog-database backup's road: the databases' folder gets its entries,
// a copy is recorded as a version without a pending row, and the newest copy
// is found again.
TEST(DatabaseCopies, NewestCopyOfEachDatabaseIsFoundInTheDataFolder)
{
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces));
    SKIP_UNLESS_VOLUME(volume);
    const QByteArray previousRoot = qgetenv("MORLUX_ROOT");
    // The variable holds for the whole process, and dbsDir() must lie on the loop volume for its
    // entries to be resolved there. The inner block ends the catalog's life before the old root is
    // put back.
    qputenv("MORLUX_ROOT", QFile::encodeName(volume.mountPoint()));
    {
        useFreshStoreId();
        SQLiteCatalog catalog(catalogDbPath());
        ASSERT_TRUE(catalog.open());
        const QString mount = volume.mountPoint();
        const QString volid = volumeIdOf(mount);
        ASSERT_TRUE(catalog.addVolume(mount, volid, QStringLiteral("Data")));
        uint64_t rootFrn = 0;
        ASSERT_TRUE(fileIdOf(mount, rootFrn));
        ASSERT_TRUE(catalog.commitDentryNoID(volid, {volid, mount, qint64(rootFrn), 0, {}, 0, 0}));

        // Starts at 77 to show that the call itself sets size to 0 when it finds no copy.
        int32_t size = 77;
        EXPECT_EQ(catalog.getLatestCataDBToken(size), QString());
        EXPECT_EQ(size, 0);

        ASSERT_TRUE(catalog.resolvePathIds(volid, dbsDir()));
        uint64_t dbsFrn = 0;
        ASSERT_TRUE(fileIdOf(dbsDir(), dbsFrn));
        const qint64 parent = catalog.dentryIdOf(volid, qint64(dbsFrn));
        ASSERT_GT(parent, 0);
        EXPECT_EQ(catalog.fullPath(QString(), qint64(dbsFrn), volid) + QLatin1Char('/'), dbsDir());

        const QString md5s[] = {QStringLiteral("11111111111111111111111111111111"),
                                QStringLiteral("22222222222222222222222222222222")};
        // Name and parent are the same, so these are two versions of one file, told apart by md5
        // and by size, 1000 and 1001. Flushing each before the next is made fixes their order, and
        // the newest has to be the one with 1001. The test does not touch a record after
        // queueVersion().
        for (int i = 0; i < 2; ++i) {
            auto* record = new StoreRecord(0);
            record->volid = volid;
            record->parentId = parent;
            record->name = catalogDbFileName();
            record->md5Hex = md5s[i];
            record->size = 1000 + i;
            record->storedSize = 500;
            record->state = RecordStored;
            catalog.queueVersion(record);
            ASSERT_TRUE(catalog.flushVersions());
        }
        EXPECT_EQ(catalog.getLatestCataDBToken(size), md5s[1]);
        EXPECT_EQ(size, 1001);
        // Without a size argument the result is empty even though two copies are recorded, so the
        // two forms are not interchangeable.
        EXPECT_EQ(catalog.getLatestCataDBToken(), QString());

        // A copy equal to an older one makes that version the newest again,
        // though its content row is the older one.
        auto* again = new StoreRecord(0);
        again->volid = volid;
        again->parentId = parent;
        again->name = catalogDbFileName();
        again->md5Hex = md5s[0];
        again->size = 1000;
        again->storedSize = 500;
        again->state = RecordStored;
        catalog.queueVersion(again);
        ASSERT_TRUE(catalog.flushVersions());
        EXPECT_EQ(catalog.getLatestCataDBToken(size), md5s[0]);
    }
    qputenv("MORLUX_ROOT", previousRoot);
}
