/*
 * Tests the queue of changed files, the file_pending table, mostly through SQLiteCatalog: rows are
 * added, counted, parked and handed in id order to a processor that records them. The try_cnt
 * column carries a row's state: it starts at 0, rises with failed tries, holds the row back at
 * three, and is -1 for a parked row. A reset releases tried rows, while a parked one returns only
 * when its file is added again. Further tests cover the rebuild of an older table and the totals
 * published during a pass.
 */
#include "catalog/IPendingFileProcessor.h"
#include "catalog/PendingDatabase.h"
#include "catalog/SQLiteCatalog.h"
#include "catalog/SqlExec.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "tests/catalog/CatalogTestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace {

const auto* const kEnvironment = MachineRootEnvironment::install();

// Keeps each row it is given, so a test can inspect them after the run. It deletes nothing from
// the queue, which is why a second run over the same table meets the same rows again.
class RecordingProcessor : public IPendingFileProcessor {
public:
    bool process(std::unique_ptr<PendingFileRow> row, const QString& path) override
    {
        // The callback is optional, and calling an empty std::function would throw. It runs before
        // the move below, after which row no longer points to anything.
        if (onRow)
            onRow(*row);
        paths.append(path);
        rows.push_back(std::move(row));
        return keepGoing;
    }

    std::vector<std::unique_ptr<PendingFileRow>> rows;
    QStringList paths;
    std::function<void(const PendingFileRow&)> onRow;
    // Returned after the row is recorded, so even a refusing processor shows the one row it was
    // offered.
    bool keepGoing = true;
};

class PendingQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fresh store id is set before catalogDbPath() is asked for, so that the catalog is
        // opened for this test's own store.
        useFreshStoreId();
        catalog_ = std::make_unique<SQLiteCatalog>(catalogDbPath());
        ASSERT_TRUE(catalog_->open());
    }

    static FileEntryRecord entry(const QString& volid, qint64 pfrn, const QString& name, qint64 size = 10)
    {
        FileEntryRecord record;
        record.volid = volid;
        record.pfrn = pfrn;
        // Names of equal length in one folder share this number: f0 and f1 under folder 5 both get
        // 5002. That does no harm, because the queue tells rows apart by volume, folder and name.
        record.frn = pfrn * 1000 + name.size();
        record.name = name;
        record.size = size;
        return record;
    }

    // A failed query gives -99 and not -1, since -1 is a real value of try_cnt, the mark of a
    // parked row.
    qint64 value(const QString& statement) { return selectValue(catalog_->pendingDb(), statement).value_or(-99).toLongLong(); }
    // Looks up by name alone, whatever the volume, so it suits only names queued once. An unknown
    // name gives -1.
    qint64 idOf(const QString& name)
    {
        return selectValue(catalog_->pendingDb(), QStringLiteral("SELECT id FROM file_pending WHERE name=?"), {name})
            .value_or(-1)
            .toLongLong();
    }

    std::unique_ptr<SQLiteCatalog> catalog_;
    const QString volid_ = testVolid(1);
    const QString other_ = testVolid(2);
};

}  // namespace

TEST_F(PendingQueueTest, RowsComeInBatchesOf500OfDueRowsOfTheVolume)
{
    {
        // One transaction around the 1284 inserts saves a commit for each.
        SqlTransaction transaction(catalog_->pendingDb());
        for (int i = 0; i < 1234; ++i)
            ASSERT_TRUE(catalog_->addPendingFile(entry(volid_, 5, QStringLiteral("f%1").arg(i))));
        // These repeat folder and names of the first volume, so a fetch or count that ignored the
        // volume would give 50 too many.
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(catalog_->addPendingFile(entry(other_, 5, QStringLiteral("f%1").arg(i))));
        ASSERT_TRUE(transaction.end());
    }
    // Rows with three failed tries wait; parked rows wait for good.
    ASSERT_TRUE(catalog_->addPendingFile(entry(volid_, 6, QStringLiteral("tried"))));
    // Its size of 1000 makes a mistake visible: counted in, the sum below would be 13350 instead
    // of 12350.
    ASSERT_TRUE(catalog_->addPendingFile(entry(volid_, 6, QStringLiteral("parked"), 1000)));
    for (int i = 0; i < 3; ++i)
        catalog_->incPendingTryCount(idOf(QStringLiteral("tried")));
    catalog_->parkPendingFile(idOf(QStringLiteral("parked")));

    std::vector<size_t> sizes;
    // Carried from one call to the next: fetchPendingBatch moves it forward, so each batch begins
    // after the last id of the one before. The 1234 due rows come as 500, 500 and 234, and an
    // empty batch marks the end.
    qint64 lastId = 0;
    for (int i = 0; i < 4; ++i) {
        std::vector<std::unique_ptr<PendingFileRow>> batch;
        fetchPendingBatch(catalog_->pendingDb(), batch, lastId, volid_);
        sizes.push_back(batch.size());
        for (const auto& row : batch)
            EXPECT_EQ(row->volid, volid_);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 234, 0}));

    // Counted: every row of the volume but the parked one.
    EXPECT_EQ(catalog_->pendingCount(volid_), 1235);
    // The tried row counts here although no batch returned it: 1234 due rows and that one make
    // 1235, of 10 bytes each.
    EXPECT_EQ(catalog_->pendingSize(volid_), 1235 * 10);
    // A volume without rows must give 0, although SQL's sum() over no rows is NULL.
    EXPECT_EQ(catalog_->pendingSize(testVolid(3)), 0);

    RecordingProcessor processor;
    catalog_->processPendingFiles(&processor, volid_);
    ASSERT_EQ(processor.rows.size(), 1234u);
    // Strictly rising ids show both the order and that no row was handed over twice across
    // batches.
    for (size_t i = 1; i < processor.rows.size(); ++i)
        ASSERT_LT(processor.rows[i - 1]->id, processor.rows[i]->id);
    EXPECT_EQ(processor.rows[0]->name, QStringLiteral("f0"));
    EXPECT_EQ(processor.rows[0]->pfrn, 5);
    EXPECT_EQ(processor.rows[0]->size, 10);
    EXPECT_EQ(processor.paths[0], QStringLiteral("f0/"));  // no folder entry: the bare name

    // A reset brings the tried row back, never the parked one.
    catalog_->resetPendingTryCounts();
    RecordingProcessor again;
    catalog_->processPendingFiles(&again, volid_);
    EXPECT_EQ(again.rows.size(), 1235u);
    EXPECT_EQ(value(QStringLiteral("SELECT try_cnt FROM file_pending WHERE name='parked'")), -1);
}

TEST_F(PendingQueueTest, RunStopsTheBatchWhenTheProcessorSaysSoAndFetchesNewRows)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(catalog_->addPendingFile(entry(volid_, 5, QStringLiteral("f%1").arg(i))));
    RecordingProcessor processor;
    // A row added during the run, above the last id read, comes in the same run.
    processor.onRow = [&](const PendingFileRow& row) {
        // Adds the row while the first batch is being worked through. Its id is higher than those
        // already read, so a later fetch of the same run finds it.
        if (row.name == QLatin1String("f0"))
            catalog_->addPendingFile(entry(volid_, 5, QStringLiteral("late")));
    };
    catalog_->processPendingFiles(&processor, volid_);
    ASSERT_EQ(processor.rows.size(), 4u);
    EXPECT_EQ(processor.rows.back()->name, QStringLiteral("late"));

    RecordingProcessor refusing;
    // All four rows fit in one batch. Refusing the first leaves the other three unoffered in this
    // run, but still in the table, as the count of 4 shows.
    refusing.keepGoing = false;
    catalog_->processPendingFiles(&refusing, volid_);
    EXPECT_EQ(refusing.rows.size(), 1u);  // one per batch: the batch is left
    EXPECT_EQ(value(QStringLiteral("SELECT count(*) FROM file_pending")), 4);
}

TEST_F(PendingQueueTest, ParkedFileThatChangesAgainIsQueued)
{
    ASSERT_TRUE(catalog_->addPendingFile(entry(volid_, 5, QStringLiteral("big.iso"), 100)));
    const qint64 id = idOf(QStringLiteral("big.iso"));
    catalog_->parkPendingFile(id);
    EXPECT_EQ(catalog_->pendingCount(volid_), 0);
    // Clearing succeeds yet spares the parked row. Were it deleted, the queue would forget that
    // the file had been set aside.
    EXPECT_TRUE(catalog_->clearPendingFiles(volid_));
    EXPECT_EQ(value(QStringLiteral("SELECT count(*) FROM file_pending")), 1);

    // Same volume, folder and name, so the parked row is reused: try_cnt goes from -1 to 0 and the
    // size from 100 to 70, while the id stays.
    ASSERT_TRUE(catalog_->addPendingFile(entry(volid_, 5, QStringLiteral("big.iso"), 70)));
    EXPECT_EQ(value(QStringLiteral("SELECT count(*) FROM file_pending")), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT try_cnt FROM file_pending")), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT size FROM file_pending")), 70);
    RecordingProcessor processor;
    catalog_->processPendingFiles(&processor, volid_);
    ASSERT_EQ(processor.rows.size(), 1u);
    EXPECT_EQ(processor.rows[0]->id, id);

    // A waiting row keeps its first values and tries when the file changes again.
    catalog_->incPendingTryCount(id);
    // Here the row is waiting with one try, so the add succeeds but changes nothing: the size
    // stays 70, not 90. Resetting the tries would let a file that keeps changing escape the limit
    // of three.
    ASSERT_TRUE(catalog_->addPendingFile(entry(volid_, 5, QStringLiteral("big.iso"), 90)));
    EXPECT_EQ(value(QStringLiteral("SELECT try_cnt FROM file_pending")), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT size FROM file_pending")), 70);
}

TEST_F(PendingQueueTest, SameFolderInodeAndNameOnTwoVolumesBothQueue)
{
    // Every ext4 root is inode 2.
    ASSERT_TRUE(catalog_->addPendingFile(entry(volid_, 2, QStringLiteral("notes.txt"))));
    ASSERT_TRUE(catalog_->addPendingFile(entry(other_, 2, QStringLiteral("notes.txt"))));
    EXPECT_EQ(catalog_->pendingCount(volid_), 1);
    EXPECT_EQ(catalog_->pendingCount(other_), 1);
    // Clearing one volume must leave the equally named row of the other in place.
    EXPECT_TRUE(catalog_->clearPendingFiles(other_));
    EXPECT_EQ(catalog_->pendingCount(volid_), 1);
    EXPECT_EQ(catalog_->pendingCount(other_), 0);
}

TEST_F(PendingQueueTest, OlderQueueTableIsRebuiltWithItsRows)
{
    // Declared before the connection that uses it, so the folder is removed only after that
    // connection is gone.
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/old.pnd.db3");
    {
        DbConnection old;
        ASSERT_TRUE(old.open(path));
        // The older key lacks the volume: UNIQUE(pfrn,name) allows one 'a' in folder 2 across all
        // volumes. One row is parked and one waits, to show that the rebuild keeps try_cnt.
        ASSERT_TRUE(execSql(old, QStringLiteral("CREATE TABLE file_pending (id INTEGER PRIMARY KEY AUTOINCREMENT, frn INTEGER "
                                                "NOT NULL, pfrn INTEGER DEFAULT -1, size INTEGER DEFAULT 0, name VARCHAR(64),"
                                                "volid VARCHAR(32),try_cnt INTEGER DEFAULT 0, UNIQUE(pfrn,name))")));
        ASSERT_TRUE(execSql(old, QStringLiteral("INSERT INTO file_pending (frn,pfrn,size,name,volid,try_cnt) "
                                                "VALUES (7,2,3,'a','%1',-1)").arg(volid_)));
        ASSERT_TRUE(execSql(old, QStringLiteral("INSERT INTO file_pending (frn,pfrn,size,name,volid) VALUES (8,2,4,'b','%1')")
                                     .arg(volid_)));
    }
    DbConnection upgraded;
    ASSERT_TRUE(openPendingDbAt(upgraded, path));
    EXPECT_TRUE(selectValue(upgraded, QStringLiteral("SELECT sql FROM sqlite_master WHERE name='file_pending'"))
                    ->toString()
                    .contains(QStringLiteral("UNIQUE(volid,pfrn,name)")));
    EXPECT_EQ(selectValue(upgraded, QStringLiteral("SELECT count(*) FROM file_pending"))->toLongLong(), 2);
    EXPECT_EQ(selectValue(upgraded, QStringLiteral("SELECT try_cnt FROM file_pending WHERE name='a'"))->toLongLong(), -1);
    // Folder 2 and name 'a' are already taken by the first volume, so the old key would refuse
    // this row.
    ASSERT_TRUE(execSql(upgraded, QStringLiteral("INSERT INTO file_pending (frn,pfrn,name,volid) VALUES (9,2,'a','%1')").arg(other_)));
    // The copied rows hold ids 1 and 2, and numbering goes on from there.
    EXPECT_EQ(selectValue(upgraded, QStringLiteral("SELECT max(id) FROM file_pending"))->toLongLong(), 3);

    // Each commit leaves an empty journal behind: removing it loses nothing.
    EXPECT_EQ(selectValue(upgraded, QStringLiteral("PRAGMA journal_mode"))->toString(), "truncate");
    upgraded.close();
    // In truncate mode SQLite cuts the journal to zero length at commit and leaves the file in
    // place. A missing file would also report size 0, so the removal below proves that it exists.
    EXPECT_EQ(QFileInfo(path + "-journal").size(), 0);
    ASSERT_TRUE(QFile::remove(path + "-journal"));
    ASSERT_TRUE(openPendingDbAt(upgraded, path));
    EXPECT_EQ(selectValue(upgraded, QStringLiteral("SELECT count(*) FROM file_pending"))->toLongLong(), 3);
}

TEST_F(PendingQueueTest, PendingPassPublishesCountsAndTotals)
{
    ASSERT_TRUE(catalog_->addPendingFile(entry(volid_, 5, QStringLiteral("a"), 300)));
    ASSERT_TRUE(catalog_->addPendingFile(entry(volid_, 5, QStringLiteral("b"), 200)));
    int64_t totalSeen = 0;
    RecordingProcessor processor;
    // Reads the total in the middle of the pass, since it is back at 0 once the pass ends. The
    // statistics are shared state, so they are read under their mutex.
    processor.onRow = [&](const PendingFileRow&) {
        std::lock_guard lock(engineState().mutex);
        totalSeen = engineState().stats.copyBytesTotal;
    };
    catalog_->processPendingFiles(&processor, volid_);
    // The total covers the whole queue of the volume, 300 + 200, and is already published when a
    // row is handed over.
    EXPECT_EQ(totalSeen, 500);
    std::lock_guard lock(engineState().mutex);
    EXPECT_EQ(engineState().stats.copyBytesTotal, 0);
    EXPECT_EQ(engineState().stats.filesProtected, 0);
}
