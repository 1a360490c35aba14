/*
 * Follows a pending file from its queue row to a version row and a stored object, on real
 * databases, files and a thread pool. The fixture queues files, a processor turns each row into a
 * pool job, the job digests and stores the content and hands a record back to the catalog, and a
 * flush writes the versions and removes their pending rows. Jobs can queue versions until the pool
 * is idle, so a pass ends with a wait and then a last flush. Several tests break this path on
 * purpose, with a refusing store, blocked commits or a killed process, and check that the pending
 * row survives until its version is in.
 */
#include "catalog/IPendingFileProcessor.h"
#include "catalog/SQLiteCatalog.h"
#include "catalog/SqlExec.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/Settings.h"
#include "foundation/ThreadHandoff.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/ObjectDigest.h"
#include "storage/FileStore.h"
#include "storage/StoreLayout.h"
#include "tests/catalog/CatalogTestSupport.h"
#include "tests/support/ChildProcess.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <mutex>
#include <QRunnable>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>
#include <unistd.h>
#include <utime.h>

namespace {

// Initialised as a namespace-scope object, so the environment is in place before the first test
// asks for a path.
const auto* const kEnvironment = MachineRootEnvironment::install();

// The store job as the engine runs it: hash, ask the catalog, store when the
// content is new, hand the version back.
void runStoreJob(ICatalog& catalog, IStore& store, const PendingFileRow& row, const QString& path)
{
    auto* record = new StoreRecord(row.id);
    record->size = row.size;
    // The file may have gone since it was queued; its row must then leave the queue without a
    // version.
    if (!QFileInfo(path).isFile()) {
        catalog.addVersion(record);  // stays RecordSkip: the row goes
        return;
    }
    // Fills in md5Hex, md5Base64 and storedSize, which the catalog lookup and storeFile below
    // depend on.
    digestEncrypted(path, *store.cipher(), record);
    record->volid = row.volid;
    // The pending row knows its folder by file number; a version refers to the folder's catalog
    // entry, so the id is looked up here.
    record->parentId = catalog.dentryIdOf(row.volid, row.pfrn);
    record->name = row.name;
    record->attrs = attributeText(path);
    record->state = RecordPrepared;
    // True means there is nothing left to do for this job, and the record is not touched again.
    // False means the content has to be stored first, with the same record.
    if (catalog.addVersion(record))
        return;
    if (store.storeFile(path, record->md5Hex, record->md5Base64, record->storedSize, nullptr)) {
        // The state changes and the version is queued after storeFile succeeded, so no version is
        // queued for an object that could not be written.
        record->state = RecordStored;
        catalog.queueVersion(record);
    } else {
        // The row stays for a later run with one more try counted. The md5 must also stop being in
        // flight, or other files with this content would go on waiting for a store that failed.
        catalog.incPendingTryCount(row.id);
        catalog.dropInFlight(record->md5Hex);
    }
}

// Hands every row to a store job on the worker pool, counted as the engine
// counts its outstanding jobs.
class PoolProcessor : public IPendingFileProcessor {
public:
    PoolProcessor(ICatalog& catalog, IStore& store, QThreadPool& pool) : catalog_(catalog), store_(store), pool_(pool) {}

    bool process(std::unique_ptr<PendingFileRow> row, const QString& path) override
    {
        EngineState& state = engineState();
        {
            // Counted before the job is started: a job that finished first would otherwise lower a
            // count that had not been raised yet.
            std::lock_guard lock(state.mutex);
            ++state.outstandingJobs;
        }
        // A lambda that holds a unique_ptr cannot be copied, which a std::function requires; with
        // a shared_ptr it can, and the row lives as long as the runnable.
        std::shared_ptr<PendingFileRow> job(std::move(row));
        // The job captures this, so the processor has to outlive it. The tests wait for the pool
        // before their processor goes out of scope.
        auto runnable = QRunnable::create([this, job, path] {
            // A fixed address: reading the captures would itself race.
            EngineState& state = engineState();
            // Pairs with handoffRelease below: what the handing thread wrote before it, such as
            // the row and the captures, is visible from here on.
            handoffAcquire(&state);
            runStoreJob(catalog_, store_, *job, path);
            // Count and notification change under the mutex, so a thread that tests the count
            // under the same mutex cannot miss the last job.
            std::lock_guard lock(state.mutex);
            --state.outstandingJobs;
            state.jobsChanged.notify_all();
        });
        // Has to come before start, because the pool may run the job at once.
        handoffRelease(&state);
        pool_.start(runnable);
        // Runs on the thread that hands out the rows, so versions queued by jobs that are already
        // done can be written during the pass instead of piling up until its end.
        catalog_.flushIfFull();
        return true;
    }

private:
    ICatalog& catalog_;
    IStore& store_;
    QThreadPool& pool_;
};

class VersionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        storeId_ = useFreshStoreId();
        catalog_ = std::make_unique<SQLiteCatalog>(catalogDbPath());
        ASSERT_TRUE(catalog_->open());
        // Entries and versions live in tables that carry the volid in their names (dentry_ and
        // file_), so the volume is added before its entries.
        ASSERT_TRUE(catalog_->addVolume(volume_.path(), volid_, QStringLiteral("Data")));
        uint64_t rootFrn = 0;
        ASSERT_TRUE(fileIdOf(volume_.path(), rootFrn));
        ASSERT_TRUE(catalog_->commitDentryNoID(volid_, {volid_, volume_.path(), qint64(rootFrn), 0, {}, 0, 0}));
        ASSERT_TRUE(QDir().mkpath(folder()));
        uint64_t folderFrn = 0;
        ASSERT_TRUE(fileIdOf(folder(), folderFrn));
        folderFrn_ = qint64(folderFrn);
        // The docs entry names its parent by the root's file number. Parents are resolved
        // afterwards, when both entries are in the catalog.
        ASSERT_TRUE(catalog_->commitDentryNoID(volid_, {volid_, QStringLiteral("docs"), folderFrn_, qint64(rootFrn), {}, 0, -1}));
        ASSERT_TRUE(catalog_->resolveParentIds(volid_));
        store_ = std::make_unique<FileStore>(storeRoot_.path(), storeFolderName(storeId_));
        ASSERT_TRUE(store_->init());
        // A fixed number of threads lets jobs overlap even on a machine with few cores, which the
        // tests with equal contents need.
        pool_.setMaxThreadCount(8);
    }

    // The hook is static, so one left set would also run in the flushes of later tests.
    void TearDown() override { DBCatalog::betweenFlushCommits = nullptr; }

    QString folder() const { return volume_.path() + QStringLiteral("/docs"); }

    // Writes the file into docs and queues it with its real file number, its folder's number and
    // its size. Writing the same name again replaces the content. A failed ASSERT leaves this
    // helper and not the calling test.
    void writeAndQueue(const QString& name, const QByteArray& content)
    {
        const QString path = folder() + QLatin1Char('/') + name;
        writeFileBytes(path, content);
        uint64_t frn = 0;
        ASSERT_TRUE(fileIdOf(path, frn));
        FileEntryRecord record;
        record.volid = volid_;
        record.name = name;
        record.frn = qint64(frn);
        record.pfrn = folderFrn_;
        record.size = content.size();
        ASSERT_TRUE(catalog_->addPendingFile(record));
    }

    // One pending pass: jobs on the pool, the drain loop, a last flush.
    void runPendingPass()
    {
        // Lives on the stack until after waitForDone, because the running jobs still use it.
        PoolProcessor processor(*catalog_, *store_, pool_);
        catalog_->processPendingFiles(&processor, volid_);
        pool_.waitForDone();
        // Comes after the wait: a job may queue its version as its last step, when the drain loop
        // is already over.
        catalog_->flushVersions();
    }

    // Gives -1 when the query yields no value, so a failed query cannot pass for a count of 0.
    qint64 value(DbConnection& db, const QString& statement)
    {
        return selectValue(db, statement).value_or(-1).toLongLong();
    }
    qint64 catalogValue(QString statement)
    {
        // QString::arg warns when the text has no placeholder, so statements on the image table
        // are passed through unchanged.
        if (statement.contains(QLatin1String("%1")))
            statement = statement.arg(volid_);
        return value(catalog_->catalogDb(), statement);
    }
    qint64 pendingRows() { return value(catalog_->pendingDb(), QStringLiteral("SELECT count(*) FROM file_pending")); }
    qint64 versionRows() { return catalogValue(QStringLiteral("SELECT count(*) FROM file_%1")); }

    int storedObjects()
    {
        int count = 0;
        QDirIterator it(storeRoot_.path(), QDir::Files | QDir::Hidden | QDir::AllDirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString name = QFileInfo(it.next()).fileName();
            // Folders and files with other names are passed over, so the result can be compared
            // with the number of image rows.
            count += it.fileInfo().isFile() && isObjectName(name) ? 1 : 0;
        }
        return count;
    }

    QString md5Of(const QString& name)
    {
        // Uses the digest and cipher of the store job, so the result can be compared with
        // image.md5. It reads the file as it is on disk now.
        return digestEncrypted(folder() + QLatin1Char('/') + name, *store_->cipher()).md5Hex;
    }

    QString storeId_;
    QTemporaryDir volume_;
    QTemporaryDir storeRoot_;
    const QString volid_ = testVolid(7);
    // File number of docs, the parent given to each file that writeAndQueue queues.
    qint64 folderFrn_ = 0;
    std::unique_ptr<SQLiteCatalog> catalog_;
    std::unique_ptr<FileStore> store_;
    // Declared last and so destroyed first: the pool's destructor waits for running jobs, which
    // still use the store and the catalog above.
    QThreadPool pool_;
};

}  // namespace

TEST_F(VersionsTest, TwoJobsWithTheSameNewContentStoreOneObjectCountedTwice)
{
    const QByteArray content(200000, 'x');
    writeAndQueue(QStringLiteral("a.txt"), content);
    writeAndQueue(QStringLiteral("b.txt"), content);

    // The job that meets the content in flight gives its row up; the next
    // run finds the content in the catalog.
    for (int pass = 0; pass < 3 && pendingRows() > 0; ++pass)
        runPendingPass();

    EXPECT_EQ(pendingRows(), 0);
    EXPECT_EQ(versionRows(), 2);
    EXPECT_EQ(catalogValue(QStringLiteral("SELECT count(*) FROM image")), 1);
    // rcnt counts versions, not objects: a.txt and b.txt share one image row, so it is 2.
    EXPECT_EQ(catalogValue(QStringLiteral("SELECT rcnt FROM image")), 2);
    EXPECT_EQ(catalogValue(QStringLiteral("SELECT img_size FROM image")), content.size());
    EXPECT_EQ(storedObjects(), 1);
}

TEST_F(VersionsTest, ManyJobsOnThePoolMakeOneImageRowPerContent)
{
    // i % 4 picks both length and letter, which gives four contents, from 1000 times 'a' to 1003
    // times 'd', with ten files each.
    for (int i = 0; i < 40; ++i)
        writeAndQueue(QStringLiteral("f%1.txt").arg(i), QByteArray(1000 + i % 4, char('a' + i % 4)));
    // More passes than in the test above, since many jobs can meet a content that is in flight and
    // leave their row for the next run.
    for (int pass = 0; pass < 6 && pendingRows() > 0; ++pass)
        runPendingPass();

    EXPECT_EQ(pendingRows(), 0);
    EXPECT_EQ(versionRows(), 40);
    EXPECT_EQ(catalogValue(QStringLiteral("SELECT count(*) FROM image")), 4);
    EXPECT_EQ(catalogValue(QStringLiteral("SELECT sum(rcnt) FROM image")), 40);
    // Four rows that add up to 40 with a smallest count of 10 must each hold exactly 10.
    EXPECT_EQ(catalogValue(QStringLiteral("SELECT min(rcnt) FROM image")), 10);
    EXPECT_EQ(storedObjects(), 4);
}

TEST_F(VersionsTest, UnchangedFileQueuedAgainAddsNoRow)
{
    writeAndQueue(QStringLiteral("a.txt"), "same content");
    runPendingPass();
    // Written anew, so the file's times move while its digest stays the same; the digest has to
    // decide.
    writeAndQueue(QStringLiteral("a.txt"), "same content");
    runPendingPass();

    EXPECT_EQ(pendingRows(), 0);
    EXPECT_EQ(versionRows(), 1);
    // Finding the version again must not count a second reference, or the image would seem to be
    // used by a version that does not exist.
    EXPECT_EQ(catalogValue(QStringLiteral("SELECT rcnt FROM image")), 1);
}

TEST_F(VersionsTest, ContentReturningToAnEarlierOneMakesThatVersionTheNewest)
{
    writeAndQueue(QStringLiteral("a.txt"), "content A");
    runPendingPass();
    // Has to be taken now: md5Of reads the disk, and the next write replaces content A.
    const QString md5A = md5Of(QStringLiteral("a.txt"));
    writeAndQueue(QStringLiteral("a.txt"), "content B");
    runPendingPass();
    writeAndQueue(QStringLiteral("a.txt"), "content A");
    runPendingPass();

    EXPECT_EQ(pendingRows(), 0);
    // Three passes leave two rows, since the return to A does not leave a second version of A
    // behind.
    EXPECT_EQ(versionRows(), 2);
    // The newest version is the one with the highest file_id. The query goes from that row through
    // its img_id to the md5.
    const QString newest = selectValue(catalog_->catalogDb(),
                                       QStringLiteral("SELECT md5 FROM image WHERE img_id=(SELECT img_id FROM file_%1 "
                                                      "WHERE file_id=(SELECT max(file_id) FROM file_%1))")
                                           .arg(volid_))
                               .value_or(QVariant())
                               .toString();
    EXPECT_EQ(newest, md5A);
    EXPECT_EQ(catalogValue(QStringLiteral("SELECT sum(rcnt) FROM image")), 2);
    // A sum of 2 with a largest count of 1 means A and B have one reference each, so the return to
    // A did not raise its count.
    EXPECT_EQ(catalogValue(QStringLiteral("SELECT max(rcnt) FROM image")), 1);
}

TEST_F(VersionsTest, ContentWhoseRowCountFellToZeroIsStoredAgainAndRevived)
{
    writeAndQueue(QStringLiteral("a.txt"), "orphaned content");
    const QString md5 = md5Of(QStringLiteral("a.txt"));
    // Plants an image row without references and without an object in the store, as if its last
    // version had been removed.
    ASSERT_TRUE(execSql(catalog_->catalogDb(), QStringLiteral("INSERT INTO image (md5, rcnt) VALUES ('%1', 0)").arg(md5)));
    // A count of zero has to read as unknown content. Otherwise the job would skip the store and
    // add a version whose object is not there.
    EXPECT_EQ(catalog_->findImage(md5), -1);
    EXPECT_FALSE(catalog_->hasImage(md5));

    runPendingPass();

    EXPECT_EQ(storedObjects(), 1);
    // The planted row is used again with its count raised from 0 to 1; no second row appears for
    // the same md5.
    EXPECT_EQ(catalogValue(QStringLiteral("SELECT count(*) FROM image")), 1);
    EXPECT_EQ(catalogValue(QStringLiteral("SELECT rcnt FROM image")), 1);
    EXPECT_NE(catalog_->findImage(md5), -1);
    EXPECT_EQ(pendingRows(), 0);
}

// A batch is written once it is full or once its oldest version waited long
// enough, in the order its versions were queued.
TEST_F(VersionsTest, FlushIfFullWaitsForAFullOrOldBatchAndWritesItInQueueOrder)
{
    // Each case leaves one trigger possible. "full" has an hour to wait, so the count must start
    // the write; "old" has three versions, so their age of 300 ms must.
    const struct {
        const char* name;
        size_t count;
        std::chrono::milliseconds interval;
    } cases[] = {{"full", DBCatalog::kFlushBatch, std::chrono::hours(1)}, {"old", 3, std::chrono::milliseconds(300)}};
    const QByteArray content = "one content for every file";
    writeFileBytes(folder() + QStringLiteral("/model.txt"), content);
    // Digested and stored once, then copied for each record. The records can then claim
    // RecordStored truthfully without a store job per file.
    StoreRecord model;
    digestEncrypted(folder() + QStringLiteral("/model.txt"), *store_->cipher(), &model);
    ASSERT_TRUE(store_->storeFile(folder() + QStringLiteral("/model.txt"), model.md5Hex, model.md5Base64,
                                  model.storedSize, nullptr));
    const qint64 parentId = catalog_->dentryIdOf(volid_, folderFrn_);
    QStringList expectedNames;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The interval is static and shared by all catalogs, so it is set back after the loop.
        DBCatalog::flushInterval = c.interval;
        const qint64 before = versionRows();
        {
            // One transaction around the inserts spares a commit per queued row.
            SqlTransaction queued(catalog_->pendingDb());
            for (size_t i = 0; i < c.count; ++i)
                writeAndQueue(QStringLiteral("%1%2.txt").arg(QLatin1String(c.name)).arg(i), content);
        }
        // Ids rise in the order of queueing, so record i gets the row of file i, and the flush can
        // remove exactly that row.
        const auto rows = selectRows(catalog_->pendingDb(), QStringLiteral("SELECT id, name FROM file_pending ORDER BY id"));
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), c.count);
        for (size_t i = 0; i < c.count; ++i) {
            auto* record = new StoreRecord(model);
            record->pendingId = rows->at(i).value(0).toLongLong();
            record->volid = volid_;
            record->parentId = parentId;
            record->name = rows->at(i).value(1).toString();
            record->state = RecordStored;
            expectedNames << record->name;
            catalog_->queueVersion(record);
            catalog_->flushIfFull();
            // The last round is left out, because in the full case that is the call that writes
            // the batch.
            if (i + 1 < c.count) {
                ASSERT_EQ(versionRows(), before) << "written early, at " << i;
            }
        }
        if (c.count < DBCatalog::kFlushBatch) {
            // Sleeps 350 ms for an interval of 300. Time alone writes nothing here: the next
            // flushIfFull call notices the age.
            std::this_thread::sleep_for(c.interval + std::chrono::milliseconds(50));
            catalog_->flushIfFull();
        }
        EXPECT_EQ(versionRows(), before + qint64(c.count));
        EXPECT_EQ(pendingRows(), 0);
    }
    DBCatalog::flushInterval = std::chrono::milliseconds(1000);
    const auto names = selectRows(catalog_->catalogDb(), QStringLiteral("SELECT name FROM file_%1 ORDER BY file_id").arg(volid_));
    ASSERT_TRUE(names);
    QStringList written;
    for (const QVariantList& row : *names)
        written << row.value(0).toString();
    // Both cases write to the same table, so file_id order must give the full batch first and then
    // the three old ones.
    EXPECT_EQ(written, expectedNames);
}

namespace {

// The real folder store, noting what the catalog held each time it was asked
// to make its objects durable, and answering as told.
class WatchedStore : public FileStore {
public:
    WatchedStore(const QString& root, const QString& folder, std::function<qint64()> rows)
        : FileStore(root, folder), rows_(std::move(rows))
    {
    }
    // Notes the rows before the real work starts, so the number shows what was committed at the
    // moment of the request.
    bool makeDurable() override
    {
        rowsWhenAsked.push_back(rows_());
        // The real call comes first in the &&, so the objects are made durable even when the
        // answer is to be false.
        return FileStore::makeDurable() && answer;
    }
    bool answer = true;
    std::vector<qint64> rowsWhenAsked;

private:
    // Called from makeDurable, so whatever it captures must outlive the store.
    std::function<qint64()> rows_;
};

}  // namespace

// A batch's rows commit only after the store made the batch's objects
// durable; when it cannot, nothing of the batch is written and every pending
// row stays for a later run.
TEST_F(VersionsTest, ABatchCommitsOnlyAfterTheStoreMadeItsObjectsDurable)
{
    // The refusal comes first, so the second round also finds lost.txt still queued and has to
    // store two files.
    for (const bool durable : {false, true}) {
        SCOPED_TRACE(durable ? "made durable" : "not made durable");
        WatchedStore store(storeRoot_.path(), storeFolderName(storeId_), [this] { return versionRows(); });
        ASSERT_TRUE(store.init());
        store.answer = durable;
        store.setGroupedDurability(true);
        // The catalog gets the address of a store that lives for one round, so it is taken back
        // before the round ends.
        catalog_->setObjectStore(&store);
        const QString name = durable ? QStringLiteral("kept.txt") : QStringLiteral("lost.txt");
        writeAndQueue(name, "content of " + name.toUtf8());
        // The steps of runPendingPass are spelled out here, because that helper always uses store_
        // and not the watched one.
        PoolProcessor processor(*catalog_, store, pool_);
        catalog_->processPendingFiles(&processor, volid_);
        pool_.waitForDone();
        catalog_->flushVersions();
        catalog_->setObjectStore(nullptr);
        store.setGroupedDurability(false);

        ASSERT_FALSE(store.rowsWhenAsked.empty()) << "the batch never asked the store";
        // Holds in both rounds: the refused first round wrote no version, so the second also
        // starts from 0.
        EXPECT_EQ(store.rowsWhenAsked.front(), 0) << "rows were written before the objects were durable";
        // The file the store failed for is stored by the next run.
        EXPECT_EQ(versionRows(), durable ? 2 : 0);
        EXPECT_EQ(pendingRows(), durable ? 0 : 1);
    }
}

TEST_F(VersionsTest, SkippedRecordsRemoveTheirRowButNeverAParkedOne)
{
    writeAndQueue(QStringLiteral("gone.txt"), "x");
    writeAndQueue(QStringLiteral("huge.txt"), "y");
    // Removed after queueing, so the job finds no file and hands in a skip, which takes the row
    // away.
    QFile::remove(folder() + QStringLiteral("/gone.txt"));
    const qint64 huge = value(catalog_->pendingDb(), QStringLiteral("SELECT id FROM file_pending WHERE name='huge.txt'"));
    // Parking marks the row with try_cnt -1, which the check below finds unchanged.
    catalog_->parkPendingFile(huge);
    catalog_->queueVersion(new StoreRecord(huge));  // the engine passes a parked file on as a skip

    runPendingPass();

    EXPECT_EQ(pendingRows(), 1);
    EXPECT_EQ(value(catalog_->pendingDb(), QStringLiteral("SELECT try_cnt FROM file_pending")), -1);
    EXPECT_EQ(versionRows(), 0);
}

TEST_F(VersionsTest, FileInAFolderWithoutEntryKeepsItsRowAndCountsATry)
{
    writeAndQueue(QStringLiteral("a.txt"), "no folder entry");
    // Without the docs entry, the lookup by the folder's file number finds no parent for the
    // version.
    execSql(catalog_->catalogDb(), QStringLiteral("DELETE FROM dentry_%1 WHERE name='docs'").arg(volid_));
    const qint64 id = value(catalog_->pendingDb(), QStringLiteral("SELECT id FROM file_pending"));
    // Run directly and not through the pool, so exactly one attempt is made and try_cnt can be
    // compared with 1. The size 15 is the length of "no folder entry".
    runStoreJob(*catalog_, *store_, {id, 0, folderFrn_, QStringLiteral("a.txt"), volid_, 15},
                folder() + QStringLiteral("/a.txt"));
    catalog_->flushVersions();

    EXPECT_EQ(versionRows(), 0);
    EXPECT_EQ(pendingRows(), 1);
    EXPECT_EQ(value(catalog_->pendingDb(), QStringLiteral("SELECT try_cnt FROM file_pending")), 1);
}

TEST_F(VersionsTest, BlockedCommitsLoseNoPendingRowWithoutItsVersion)
{
    SKIP_UNLESS_SQLITE3();
    writeAndQueue(QStringLiteral("a.txt"), "first");
    {
        // A reader in another process keeps the catalog COMMIT from getting
        // its exclusive lock: the whole batch rolls back, the row stays.
        SqliteLocker reader(catalogDbPath(), QStringLiteral("BEGIN"));
        ASSERT_TRUE(reader.locked());
        runPendingPass();
        EXPECT_EQ(pendingRows(), 1);
    }
    // Read after the other process has let go. Neither a version nor an image row is left of the
    // batch that rolled back.
    EXPECT_EQ(versionRows(), 0);
    EXPECT_EQ(catalogValue(QStringLiteral("SELECT count(*) FROM image")), 0);

    {
        // Now only the pending COMMIT is blocked: the version is in, the row stays.
        SqliteLocker reader(pendingDbPath(), QStringLiteral("BEGIN"));
        ASSERT_TRUE(reader.locked());
        runPendingPass();
    }
    EXPECT_EQ(versionRows(), 1);
    EXPECT_EQ(pendingRows(), 1);

    // The next run finds the version and lets the row go.
    runPendingPass();
    EXPECT_EQ(pendingRows(), 0);
    EXPECT_EQ(versionRows(), 1);
    // The same row went through three passes and still counts as one reference.
    EXPECT_EQ(catalogValue(QStringLiteral("SELECT rcnt FROM image")), 1);
}

TEST_F(VersionsTest, ProcessKilledBetweenTheTwoCommitsLosesNoPendingRow)
{
    writeAndQueue(QStringLiteral("a.txt"), "killed between commits");
    const qint64 id = value(catalog_->pendingDb(), QStringLiteral("SELECT id FROM file_pending"));
    PendingFileRow row{id, 0, folderFrn_, QStringLiteral("a.txt"), volid_, 0};
    runStoreJob(*catalog_, *store_, row, folder() + QStringLiteral("/a.txt"));
    // The version waits in memory and nothing is written yet, so the child starts with this batch
    // in its copy of the catalog.
    ASSERT_EQ(catalog_->queuedVersionCount(), 1u);

    const int code = runInChild([this] {
        // _exit runs no destructors, so the pending transaction stays uncommitted, as after a
        // kill. The hook is set in the child and does not reach this process.
        DBCatalog::betweenFlushCommits = [] { ::_exit(42); };
        catalog_->flushVersions();
        return 0;
    });
    // 42 proves that the child died inside the hook; a flush that ran to its end would have given
    // 0.
    ASSERT_EQ(code, 42);
    // The catalog commits first. The opposite order would lose the file here: its row gone and no
    // version written.
    EXPECT_EQ(versionRows(), 1);
    EXPECT_EQ(pendingRows(), 1);

    // Started again: the queued row is stored as a known version and goes.
    SQLiteCatalog restarted(catalogDbPath());
    // The first catalog goes before the new one opens, so a single one works on the databases.
    // runPendingPass cannot be used after this, as it needs catalog_.
    catalog_.reset();
    ASSERT_TRUE(restarted.open());
    PoolProcessor processor(restarted, *store_, pool_);
    restarted.processPendingFiles(&processor, volid_);
    pool_.waitForDone();
    restarted.flushVersions();
    EXPECT_EQ(value(restarted.pendingDb(), QStringLiteral("SELECT count(*) FROM file_pending")), 0);
    EXPECT_EQ(value(restarted.catalogDb(), QStringLiteral("SELECT count(*) FROM file_%1").arg(volid_)), 1);
    EXPECT_EQ(value(restarted.catalogDb(), QStringLiteral("SELECT rcnt FROM image")), 1);
}

// A folder walk reads its folder's save times in one query; every answer is
// the one the file-by-file question gives.
TEST_F(VersionsTest, AFoldersSaveTimesAnswerAsTheFileByFileQuestion)
{
    writeAndQueue(QStringLiteral("a.txt"), "timed");
    runPendingPass();
    const qint64 parent = value(catalog_->catalogDb(), QStringLiteral("SELECT pdentry_id FROM file_%1").arg(volid_));
    ASSERT_GT(parent, 0);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The values lie around the 12-hour margin. Saved at +13 h, a change now is old; saved at +11
    // h, it counts as new; saved at -24 h, a change now is new but one 48 hours ago is not.
    for (const qint64 savedInHours : {13, 11, -24}) {
        execSql(catalog_->catalogDb(), QStringLiteral("UPDATE file_%1 SET save_time='%2'")
                                           .arg(volid_, now.addSecs(savedInHours * 3600)
                                                            .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))));
        // Asked again after each update, since the answers are taken from the times this query
        // read.
        const auto times = catalog_->saveTimesIn(volid_, parent);
        ASSERT_TRUE(times.has_value());
        for (const qint64 changed : {now.toSecsSinceEpoch(), now.addSecs(-48 * 3600).toSecsSinceEpoch()}) {
            // The second name has no version, so the comparison also covers a file missing from
            // the folder's answer.
            for (const QString& name : {QStringLiteral("a.txt"), QStringLiteral("never-stored.txt")}) {
                EXPECT_EQ(times->isChangedSince(name, changed), catalog_->isChangedSince(volid_, parent, name, changed))
                    << name.toStdString() << " saved in " << savedInHours << " h, changed at " << changed;
            }
        }
    }
    // A folder without an entry: every file counts as changed.
    const auto unknown = catalog_->saveTimesIn(volid_, 0);
    // An unknown folder is an answer without times, not a failed query.
    ASSERT_TRUE(unknown.has_value());
    EXPECT_TRUE(unknown->isChangedSince(QStringLiteral("a.txt"), now.toSecsSinceEpoch()));
}

TEST_F(VersionsTest, ChangeSinceLastVersionUsesTheLaterOfModifiedAndChangedTimesInUtc)
{
    writeAndQueue(QStringLiteral("a.txt"), "timed");
    runPendingPass();
    const QFileInfo file(folder() + QStringLiteral("/a.txt"));
    const QString path = file.absoluteFilePath();
    // Stored as UTC text without a zone. Local time here would shift the comparison by the zone's
    // offset.
    auto setSaveTime = [&](const QDateTime& utc) {
        execSql(catalog_->catalogDb(), QStringLiteral("UPDATE file_%1 SET save_time='%2'")
                                           .arg(volid_, utc.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))));
    };
    // utime sets the modified time as told, while the system sets the change time to now.
    auto setModified = [&](qint64 secondsSinceEpoch) {
        struct utimbuf times {};
        times.actime = secondsSinceEpoch;
        times.modtime = secondsSinceEpoch;
        ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
    };
    const QDateTime now = QDateTime::currentDateTimeUtc();

    // Saved 13 hours from now: older changes (modified and changed) are seen.
    setSaveTime(now.addSecs(13 * 3600));
    // The file was written moments ago; 13 hours less the margin of 12 puts the limit one hour
    // ahead of that.
    EXPECT_FALSE(catalog_->isChangedSinceLastVersion(volid_, QFileInfo(path)));
    // Saved 11 hours from now: within the 12-hour margin, counted as changed.
    setSaveTime(now.addSecs(11 * 3600));
    EXPECT_TRUE(catalog_->isChangedSinceLastVersion(volid_, QFileInfo(path)));

    // A modified time set back to 2000 does not hide the change: the
    // change time cannot be set back.
    setModified(946684800);
    setSaveTime(now.addSecs(-24 * 3600));
    // The limit is 36 hours ago. The modified time of 2000 lies before it, the change time just
    // set lies after it, and the later one counts.
    EXPECT_TRUE(catalog_->isChangedSinceLastVersion(volid_, QFileInfo(path)));

    // Without a version, or without a folder entry, a file counts as changed.
    writeFileBytes(folder() + QStringLiteral("/new.txt"), "n");
    // docs has an entry but new.txt has no version, which separates this case from the unknown
    // folder below.
    EXPECT_TRUE(catalog_->isChangedSinceLastVersion(volid_, QFileInfo(folder() + QStringLiteral("/new.txt"))));
    writeFileBytes(volume_.path() + QStringLiteral("/top.txt"), "t");
    QDir().mkpath(volume_.path() + QStringLiteral("/unknown"));
    writeFileBytes(volume_.path() + QStringLiteral("/unknown/u.txt"), "u");
    EXPECT_TRUE(catalog_->isChangedSinceLastVersion(volid_, QFileInfo(volume_.path() + QStringLiteral("/unknown/u.txt"))));
}
