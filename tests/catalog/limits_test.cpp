#include "catalog/SQLiteCatalog.h"
#include "storage/LocalStoreFiles.h"
#include "catalog/SqlExec.h"
#include "foundation/DriveVolumeMap.h"
#include "foundation/PathHelpers.h"
#include "foundation/Registry.h"
#include "foundation/Settings.h"
#include "foundation/VolumeHelpers.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/TextStreams.h"
#include "foundation/state/EngineState.h"
#include "storage/FileStore.h"
#include "storage/StoreLayout.h"
#include "tests/catalog/CatalogTestSupport.h"
#include "tests/support/LoopVolume.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

const auto* const kEnvironment = MachineRootEnvironment::install();

void writeLimit(const char* name, quint32 value)
{
    RegistryKey key;
    ASSERT_EQ(key.create(), 0);
    ASSERT_EQ(key.writeDword(name, value), 0);
}

// A catalog with one volume (a plain folder or a mounted volume) holding the
// folder "docs", and a folder store. Versions are made as the engine makes
// them: the content is stored under its MD5, then its version is flushed.
class LimitsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engineState().stop = false;
        engineState().pause = false;
        writeLimit("MAX_VERSIONS", 5);
        writeLimit("RETENTION_DAYS", 0);
        open(volumeDir_.path(), testVolid(16));
    }

    void open(const QString& root, const QString& volid)
    {
        root_ = root;
        volid_ = volid;
        storeId_ = useFreshStoreId();
        catalog_ = std::make_unique<SQLiteCatalog>(catalogDbPath());
        ASSERT_TRUE(catalog_->open());
        ASSERT_TRUE(catalog_->addVolume(root_, volid_, QStringLiteral("Data")));
        uint64_t rootFrn = 0;
        ASSERT_TRUE(fileIdOf(root_, rootFrn));
        ASSERT_TRUE(catalog_->commitDentryNoID(volid_, {volid_, driveLetter(root_ + "/"), qint64(rootFrn), 0, {}, 0, 0}));
        ASSERT_TRUE(QDir().mkpath(folder()));
        uint64_t folderFrn = 0;
        ASSERT_TRUE(fileIdOf(folder(), folderFrn));
        ASSERT_TRUE(catalog_->commitDentryNoID(volid_, {volid_, QStringLiteral("docs"), qint64(folderFrn), qint64(rootFrn), {}, 0, -1}));
        ASSERT_TRUE(catalog_->resolveParentIds(volid_));
        parentId_ = catalog_->dentryIdOf(volid_, qint64(folderFrn));
        ASSERT_GT(parentId_, 0);
        store_ = std::make_unique<FileStore>(storeRoot_.path(), storeFolderName(storeId_));
        ASSERT_TRUE(store_->init());
    }

    QString folder() const { return root_ + QStringLiteral("/docs"); }

    // The object of some content, named by the MD5 of its bytes.
    QString storeObject(const QByteArray& bytes)
    {
        const QString md5 = md5Hex(bytes);
        TextSource source(bytes);
        EXPECT_TRUE(store_->storeData(&source, md5, md5Base64(bytes)));
        return md5;
    }

    // The engine's road for one version of a file: the catalog is asked,
    // new content is stored, the version is queued and flushed.
    QString addVersion(const QString& name, const QByteArray& bytes)
    {
        auto* record = new StoreRecord(0);
        record->volid = volid_;
        record->parentId = parentId_;
        record->name = name;
        record->md5Hex = md5Hex(bytes);
        record->md5Base64 = md5Base64(bytes);
        record->size = bytes.size();
        record->storedSize = bytes.size();
        record->state = RecordPrepared;
        const QString md5 = record->md5Hex;
        if (!catalog_->addVersion(record)) {
            TextSource source(bytes);
            EXPECT_TRUE(store_->storeData(&source, md5, record->md5Base64));
            record->state = RecordStored;
            catalog_->queueVersion(record);
        }
        EXPECT_TRUE(catalog_->flushVersions());
        return md5;
    }

    qint64 value(const QString& statement)
    {
        return selectValue(catalog_->catalogDb(), QString(statement).replace(QStringLiteral("#"), volid_)).value_or(-1).toLongLong();
    }
    qint64 versionsOf(const QString& name)
    {
        return selectValue(catalog_->catalogDb(), QStringLiteral("SELECT count(*) FROM file_%1 WHERE name=?").arg(volid_), {name})
            .value_or(-1)
            .toLongLong();
    }
    qint64 rcnt(const QString& md5) { return value(QStringLiteral("SELECT rcnt FROM image WHERE md5='%1'").arg(md5)); }

    QSet<QString> objects()
    {
        QSet<QString> names;
        QDirIterator it(storeRoot_.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString name = QFileInfo(it.next()).fileName();
            if (isObjectName(name))
                names.insert(name);
        }
        return names;
    }
    QString objectPath(const QString& md5) { return FileStore::objectPath(store_->dataDir(), md5); }

    QTemporaryDir volumeDir_;
    QTemporaryDir storeRoot_;
    QString root_;
    QString volid_;
    QString storeId_;
    qint64 parentId_ = 0;
    std::unique_ptr<SQLiteCatalog> catalog_;
    std::unique_ptr<FileStore> store_;
};

QByteArray content(const QString& file, int version) { return QStringLiteral("%1 version %2").arg(file).arg(version).toUtf8(); }

// A day number (days since 1970) whose audit reads the objects whose names
// begin with the same hexadecimal digit as this one's.
int64_t dayReading(const QString& md5, int cycle = 1000) { return int64_t(cycle) * 16 + md5.left(1).toInt(nullptr, 16); }

// The engine's clock at a time of a day, while in scope.
class EngineDay {
public:
    explicit EngineDay(int64_t day, int64_t secondsIn = 60)
    {
        engineState().setClock([day, secondsIn] { return day * 24 * 3600 + secondsIn; });
    }
    ~EngineDay() { engineState().setClock([] { return QDateTime::currentSecsSinceEpoch(); }); }
    EngineDay(const EngineDay&) = delete;
    EngineDay& operator=(const EngineDay&) = delete;
};

// Version limit -------------------------------------------------------------------

struct LimitCase {
    quint32 limit;
};

class VersionLimitTest : public LimitsTest, public ::testing::WithParamInterface<LimitCase> {};

// Three files with 7, 3 and 1 versions, two of them sharing a content: after
// the limit each keeps its newest N versions (none in clean-up mode), every
// count matches its rows, and the store holds exactly the contents in use.
TEST_P(VersionLimitTest, KeepsExactlyTheNewestVersionsOfEachFile)
{
    const int limit = int(GetParam().limit);
    QMap<QString, QStringList> md5s;  // oldest first
    for (int v = 0; v < 7; ++v)
        md5s["a.txt"] << addVersion("a.txt", content("a", v));
    for (int v = 0; v < 3; ++v)
        md5s["b.txt"] << addVersion("b.txt", content("b", v));
    md5s["c.txt"] << addVersion("c.txt", content("a", 6));  // the content of a.txt's newest
    writeLimit("MAX_VERSIONS", GetParam().limit);

    catalog_->applyVersionLimit(store_.get());

    QSet<QString> inUse;
    for (auto it = md5s.begin(); it != md5s.end(); ++it) {
        const qint64 kept = std::min<qint64>(it.value().size(), limit);
        EXPECT_EQ(versionsOf(it.key()), kept) << it.key().toStdString();
        for (qint64 i = it.value().size() - kept; i < it.value().size(); ++i)
            inUse.insert(it.value().at(i));
    }
    EXPECT_EQ(objects(), inUse);
    EXPECT_EQ(value("SELECT count(*) FROM image"), inUse.size());
    for (const QString& md5 : inUse) {
        const qint64 rows = value(QStringLiteral("SELECT count(*) FROM file_# WHERE img_id=(SELECT img_id FROM image WHERE md5='%1')").arg(md5));
        EXPECT_EQ(rcnt(md5), rows);
    }
    if (limit == 0) {
        EXPECT_EQ(value(QStringLiteral("SELECT count(*) FROM vol_info")), 0);
        EXPECT_EQ(value(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name='dentry_#'")), 0);
        EXPECT_EQ(engineState().stats.status, StatusCleaned);
    } else {
        EXPECT_EQ(engineState().stats.status, StatusIdle);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, VersionLimitTest, ::testing::Values(LimitCase{1}, LimitCase{5}, LimitCase{0}),
                         [](const auto& info) { return "Limit" + std::to_string(info.param.limit); });

// Versions whose content row is missing cannot be trimmed: the loop ends,
// and they cost none of the file's good versions.
TEST_F(LimitsTest, TrimmingEndsWhenVersionsHaveNoContentRow)
{
    for (int v = 0; v < 3; ++v)
        addVersion("a.txt", content("a", v));
    for (int v = 0; v < 4; ++v)
        ASSERT_TRUE(execSql(catalog_->catalogDb(),
                            QStringLiteral("INSERT INTO file_%1 (pdentry_id, name, img_id, save_time) VALUES (%2, 'a.txt', %3, '2020-01-01 00:00:00')")
                                .arg(volid_)
                                .arg(parentId_)
                                .arg(100000 + v)));
    writeLimit("MAX_VERSIONS", 2);
    const auto start = std::chrono::steady_clock::now();
    catalog_->applyVersionLimit(store_.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(versionsOf("a.txt"), 2 + 4);
    EXPECT_EQ(objects(), (QSet<QString>{md5Hex(content("a", 1)), md5Hex(content("a", 2))}));
}

// After a whole check, a check looks only at the files whose versions were
// added or moved since; both kinds are trimmed, and a new limit checks all.
TEST_F(LimitsTest, AfterAWholeCheckFilesWithNewOrMovedVersionsAreTrimmed)
{
    writeLimit("MAX_VERSIONS", 2);
    for (int v = 0; v < 3; ++v)
        addVersion("a.txt", content("a", v));
    catalog_->applyVersionLimit(store_.get());  // the whole check
    EXPECT_EQ(versionsOf("a.txt"), 2);

    for (int v = 0; v < 3; ++v)
        addVersion("b.txt", content("b", v));
    for (int v = 0; v < 2; ++v)
        addVersion("c.txt", content("c", v));
    catalog_->applyVersionLimit(store_.get());
    EXPECT_EQ(versionsOf("b.txt"), 2);
    EXPECT_EQ(versionsOf("c.txt"), 2);

    // c.txt's versions move under the name a.txt (a rename over it).
    ASSERT_TRUE(execSql(catalog_->catalogDb(), QStringLiteral("UPDATE file_%1 SET name='a.txt' WHERE name='c.txt'").arg(volid_)));
    catalog_->applyVersionLimit(store_.get());
    EXPECT_EQ(versionsOf("a.txt"), 2);

    // A lower limit checks every file again.
    ASSERT_TRUE(execSql(catalog_->catalogDb(),
                        QStringLiteral("INSERT INTO file_%1 (pdentry_id, name, img_id, save_time) SELECT pdentry_id, "
                                       "'d.txt', img_id, save_time FROM file_%1 WHERE name='b.txt'")
                            .arg(volid_)));
    EXPECT_EQ(versionsOf("d.txt"), 2);
    writeLimit("MAX_VERSIONS", 1);
    catalog_->applyVersionLimit(store_.get());
    EXPECT_EQ(versionsOf("d.txt"), 1);
    EXPECT_EQ(versionsOf("b.txt"), 1);
}

// Clean-up mode, and a count of one volume's versions that fails because a
// second process holds the database: nothing is reset and no object goes,
// even when the lock is gone by the time the reset would have been written.
TEST_F(LimitsTest, ResetOfUnusedImagesDoesNothingAfterAFailedCount)
{
    SKIP_UNLESS_SQLITE3();
    const QString a = addVersion("a.txt", content("a", 0));
    const QString b = addVersion("b.txt", content("b", 0));
    writeLimit("MAX_VERSIONS", 0);
    {
        SqliteLocker locker(catalogDbPath(), QStringLiteral("BEGIN EXCLUSIVE"));
        ASSERT_TRUE(locker.locked());
        std::thread release([&locker] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            locker.release();
        });
        EXPECT_FALSE(catalog_->resetUnusedImages(store_.get(), {volid_}));
        release.join();
    }
    // A volume whose table cannot be read at all.
    EXPECT_FALSE(catalog_->resetUnusedImages(store_.get(), {volid_, testVolid(99)}));
    EXPECT_EQ(objects(), (QSet<QString>{a, b}));
    EXPECT_EQ(rcnt(a), 1);
    EXPECT_EQ(rcnt(b), 1);

    // Outside clean-up mode an empty catalog keeps its contents too.
    ASSERT_TRUE(execSql(catalog_->catalogDb(), QStringLiteral("DELETE FROM file_%1").arg(volid_)));
    writeLimit("MAX_VERSIONS", 3);
    EXPECT_FALSE(catalog_->resetUnusedImages(store_.get(), {volid_}));
    EXPECT_EQ(objects().size(), 2);
    writeLimit("MAX_VERSIONS", 0);
    EXPECT_TRUE(catalog_->resetUnusedImages(store_.get(), {volid_}));
    EXPECT_TRUE(objects().isEmpty());
    EXPECT_EQ(value("SELECT count(*) FROM image"), 0);
}

// Orphan collection ---------------------------------------------------------------

// A count that fell to 0 while a version still uses the content: the object
// and its row stay, and the count is set to the rows again.
TEST_F(LimitsTest, ContentWithATooLowCountIsKept)
{
    const QString a = addVersion("a.txt", content("a", 0));
    const QString b = addVersion("b.txt", content("b", 0));
    ASSERT_TRUE(execSql(catalog_->catalogDb(), QStringLiteral("UPDATE image SET rcnt=0")));
    ASSERT_TRUE(execSql(catalog_->catalogDb(), QStringLiteral("DELETE FROM file_%1 WHERE name='b.txt'").arg(volid_)));
    LogTail log;
    catalog_->collectOrphanImages(store_.get(), QString());
    EXPECT_EQ(objects(), QSet<QString>{a});
    EXPECT_EQ(rcnt(a), 1);
    EXPECT_EQ(rcnt(b), -1);  // no row left
    EXPECT_TRUE(log.text().contains("Content still in use, its count is set again:" + a));
}

// A content that a store job is writing again (its row at 0) is not
// collected under the job; once the job gave it up, it is.
TEST_F(LimitsTest, ContentInFlightIsKept)
{
    const QString a = addVersion("a.txt", content("a", 0));
    ASSERT_TRUE(execSql(catalog_->catalogDb(), QStringLiteral("DELETE FROM file_%1").arg(volid_)));
    ASSERT_TRUE(execSql(catalog_->catalogDb(), QStringLiteral("UPDATE image SET rcnt=0")));
    catalog_->forgetLiveImages();  // changed behind the catalog's back

    auto* record = new StoreRecord(0);
    record->volid = volid_;
    record->parentId = parentId_;
    record->name = QStringLiteral("again.txt");
    record->md5Hex = a;
    record->state = RecordPrepared;
    ASSERT_FALSE(catalog_->addVersion(record));  // new content: the job stores it

    catalog_->collectOrphanImages(store_.get(), QString());
    EXPECT_TRUE(catalog_->auditStore(store_.get(), dayReading(a)));
    EXPECT_EQ(objects(), QSet<QString>{a});
    EXPECT_EQ(value("SELECT count(*) FROM image"), 1);

    catalog_->dropInFlight(a);
    catalog_->collectOrphanImages(store_.get(), QString());
    EXPECT_TRUE(objects().isEmpty());
    EXPECT_EQ(value("SELECT count(*) FROM image"), 0);
}

// The walk over the store reads every object: it waits for a version limit
// after a pass that wrote no version, so a pass with files to store is not
// held up by it.
TEST_F(LimitsTest, TheStoreAuditWaitsForAPassThatWroteNoVersion)
{
    const QString damaged = addVersion("a.txt", content("a", 0));
    {
        QFile file(objectPath(damaged));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.write("XX");
    }
    const EngineDay day(dayReading(damaged));
    LogTail log;
    catalog_->applyVersionLimit(store_.get());  // versions were written since the catalog opened
    EXPECT_TRUE(catalog_->lostContents().isEmpty());
    catalog_->applyVersionLimit(store_.get());  // nothing written since the last one
    EXPECT_EQ(catalog_->lostContents(), QStringList{damaged});
    EXPECT_TRUE(log.text().contains("Damaged object in the store:" + damaged));
}

// The walk over the store: an object no row names goes; a damaged object and
// a missing one are logged and marked, and the next file with that content
// stores it again.
TEST_F(LimitsTest, DamagedOrMissingObjectIsStoredAgainByTheNextFileWithItsContent)
{
    const QString damaged = addVersion("a.txt", content("a", 0));
    const QString missing = addVersion("b.txt", content("b", 0));
    const QString whole = addVersion("c.txt", content("c", 0));
    const QString unnamed = storeObject("no row names this");
    {
        QFile file(objectPath(damaged));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.write("XX");
    }
    ASSERT_TRUE(QFile::remove(objectPath(missing)));

    LogTail log;
    ASSERT_TRUE(catalog_->auditStore(store_.get(), dayReading(damaged)));
    QStringList lost{damaged, missing};
    lost.sort();
    EXPECT_EQ(catalog_->lostContents(), lost);
    EXPECT_FALSE(objects().contains(unnamed));
    EXPECT_TRUE(objects().contains(whole));
    EXPECT_TRUE(log.text().contains("Damaged object in the store:" + damaged));
    EXPECT_TRUE(log.text().contains("stores it again:" + missing));
    EXPECT_EQ(catalog_->findImage(damaged), -1);
    EXPECT_NE(catalog_->findImage(whole), -1);

    // The next files with these contents store them again.
    addVersion("a2.txt", content("a", 0));
    addVersion("b2.txt", content("b", 0));
    EXPECT_TRUE(catalog_->lostContents().isEmpty());
    MD5Sink hash;
    ASSERT_TRUE(store_->restoreData(damaged, &hash));
    EXPECT_EQ(hash.md5Hex(), damaged);
    EXPECT_TRUE(objects().contains(missing));
    EXPECT_EQ(rcnt(damaged), 2);
    EXPECT_NE(catalog_->findImage(damaged), -1);
}

// The store's own files, noting the name of every file opened for reading.
class ReadNotingFiles : public LocalStoreFiles {
public:
    std::unique_ptr<ISource> openRead(const QString& path) override
    {
        {
            std::lock_guard lock(mutex_);
            read_.insert(QFileInfo(path).fileName());
        }
        return LocalStoreFiles::openRead(path);
    }
    QSet<QString> takeRead()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(read_, {});
    }

private:
    std::mutex mutex_;
    QSet<QString> read_;
};

// Three versions whose contents begin with three different hexadecimal
// digits: one damaged, one missing from the store, one whole.
class StoreAuditTest : public LimitsTest {
protected:
    void SetUp() override
    {
        LimitsTest::SetUp();
        QSet<QChar> digits;
        for (int v = 0; contents_.size() < 3; ++v) {
            const QByteArray bytes = content("slice", v);
            if (digits.contains(md5Hex(bytes).at(0)))
                continue;
            digits.insert(md5Hex(bytes).at(0));
            contents_.append(addVersion(QStringLiteral("s%1.txt").arg(v), bytes));
        }
        damaged = contents_[0];
        missing = contents_[1];
        whole = contents_[2];
        QFile file(objectPath(damaged));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.write("XX");
        file.close();
        ASSERT_TRUE(QFile::remove(objectPath(missing)));
        files_ = std::make_shared<ReadNotingFiles>();
        audited_ = std::make_unique<FileStore>(storeRoot_.path(), storeFolderName(storeId_), files_);
        ASSERT_TRUE(audited_->init());
        files_->takeRead();
    }

    QStringList lost(QStringList md5s)
    {
        md5s.sort();
        return md5s;
    }

    QStringList contents_;
    QString damaged;
    QString missing;
    QString whole;
    std::shared_ptr<ReadNotingFiles> files_;
    std::unique_ptr<FileStore> audited_;
};

// Each day the audit lists every object but reads only those whose names
// begin with the day's digit: a damaged object is found on its own day, a
// missing one on any day.
TEST_F(StoreAuditTest, ADayReadsItsSixteenthAndFindsMissingObjectsAnyDay)
{
    struct Day {
        QString slice;  // an object of the day's slice
        QStringList lost;
    } days[] = {
        {missing, lost({missing})},
        {whole, lost({missing})},
        {damaged, lost({damaged, missing})},
    };
    for (const Day& day : days) {
        SCOPED_TRACE(day.slice.toStdString());
        const QChar digit = day.slice.at(0);
        LogTail log;
        ASSERT_TRUE(catalog_->auditStore(audited_.get(), dayReading(day.slice)));
        EXPECT_EQ(catalog_->lostContents(), day.lost);
        EXPECT_EQ(log.text().contains("Damaged object in the store:" + damaged), day.slice == damaged);
        const QSet<QString> read = files_->takeRead();
        // The day's object is read; beside the day's slice only the missing
        // object is looked for again.
        if (day.slice != missing) {
            EXPECT_TRUE(read.contains(day.slice));
        }
        for (const QString& name : read)
            EXPECT_TRUE(name.startsWith(digit) || name == missing) << name.toStdString();
    }
}

// The audit runs once on each day, at the first version limit after a pass
// that wrote no version, or once the day is half over when every pass
// writes; the next day it reads the next slice.
TEST_F(StoreAuditTest, EachDayHasOneAuditWithThatDaysSlice)
{
    // Days well after the catalog was opened, so that a day can be half over.
    const int64_t damagedDay = dayReading(damaged, 3000);
    const auto versionLimit = [&](int64_t day, int64_t secondsIn, bool writeFirst) {
        const EngineDay clock(day, secondsIn);
        if (writeFirst)
            addVersion(QStringLiteral("busy.txt"), content("busy", int(day * 100 + secondsIn / 3600)));
        catalog_->applyVersionLimit(audited_.get());
        return files_->takeRead();
    };
    // The day before the damaged object's: a version was written.
    EXPECT_TRUE(versionLimit(damagedDay - 1, 60, false).isEmpty());
    // Nothing written since: that day's audit, which does not read it.
    EXPECT_FALSE(versionLimit(damagedDay - 1, 120, false).contains(damaged));
    EXPECT_EQ(catalog_->lostContents(), lost({missing}));
    // Nothing written, the same day: no second audit.
    EXPECT_TRUE(versionLimit(damagedDay - 1, 180, false).isEmpty());

    // Its day, every pass writing: no audit before the day is half over,
    // then one, which finds it.
    EXPECT_TRUE(versionLimit(damagedDay, 3600, true).isEmpty());
    EXPECT_TRUE(versionLimit(damagedDay, 13 * 3600, true).contains(damaged));
    EXPECT_EQ(catalog_->lostContents(), lost({damaged, missing}));
}

// Excluded types ------------------------------------------------------------------

// '_' in a suffix is a character like any other, not a wildcard.
TEST_F(LimitsTest, ExcludedSuffixRemovalMatchesTheSuffixLiterally)
{
    const QString excluded = addVersion("a.my_x", content("a", 0));
    const QString kept = addVersion("a.myzx", content("b", 0));
    const QString percent = addVersion("a.q%", content("c", 0));
    ASSERT_TRUE(execSql(catalog_->optionsDb(), QStringLiteral("DELETE FROM file_excludes")));
    ASSERT_TRUE(execSql(catalog_->optionsDb(), QStringLiteral("INSERT INTO file_excludes (suffix, selected) VALUES ('.my_x', 'y')")));
    ASSERT_TRUE(execSql(catalog_->optionsDb(), QStringLiteral("INSERT INTO file_excludes (suffix, selected) VALUES ('%', 'y')")));

    catalog_->removeExcludedFiles(volid_);

    EXPECT_EQ(versionsOf("a.my_x"), 0);
    EXPECT_EQ(versionsOf("a.myzx"), 1);
    EXPECT_EQ(versionsOf("a.q%"), 0);
    EXPECT_EQ(rcnt(excluded), 0);
    EXPECT_EQ(rcnt(kept), 1);
    EXPECT_EQ(rcnt(percent), 0);
    catalog_->collectOrphanImages(store_.get(), QString());
    EXPECT_EQ(objects(), QSet<QString>{kept});
}

// Retention -----------------------------------------------------------------------

class RetentionTest : public LimitsTest {
protected:
    RetentionTest() : volume_(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

    void SetUp() override
    {
        SKIP_UNLESS_VOLUME(volume_);
        engineState().stop = false;
        engineState().pause = false;
        writeLimit("MAX_VERSIONS", 5);
        writeLimit("RETENTION_DAYS", 30);
        const QString volid = volumeIdOf(volume_.mountPoint());
        ASSERT_FALSE(volid.isEmpty());
        open(volume_.mountPoint(), volid);
        DriveVolumeMap::instance().add(volid, volume_.mountPoint());
    }

    // A version saved days ago of a file that exists on disk or not.
    QString oldVersion(const QString& name, int version, int daysAgo, bool onDisk)
    {
        const QString md5 = addVersion(name, content(name, version));
        const QString saved = QDateTime::currentDateTimeUtc().addDays(-daysAgo).toString("yyyy-MM-dd hh:mm:ss");
        EXPECT_TRUE(execSql(catalog_->catalogDb(),
                            QStringLiteral("UPDATE file_%1 SET save_time='%2' WHERE img_id=(SELECT img_id FROM image WHERE md5='%3')")
                                .arg(volid_, saved, md5)));
        const QString path = folder() + "/" + name;
        if (onDisk)
            writeFileBytes(path, content(name, version));
        else
            QFile::remove(path);
        return md5;
    }

    LoopVolume volume_;
};

TEST_F(RetentionTest, OldVersionsOfDeletedFilesGoAndEverythingElseStays)
{
    const QString existing = oldVersion("kept.txt", 0, 40, true);
    const QString gone = oldVersion("gone.txt", 0, 40, false);
    const QString goneRecent = oldVersion("recent.txt", 0, 2, false);

    catalog_->applyRetentionDays(store_.get());

    EXPECT_EQ(versionsOf("kept.txt"), 1);
    EXPECT_EQ(versionsOf("gone.txt"), 0);
    EXPECT_EQ(versionsOf("recent.txt"), 1);
    EXPECT_EQ(objects(), (QSet<QString>{existing, goneRecent}));
}

TEST_F(RetentionTest, VolumeThatIsNotMountedKeepsEverything)
{
    const QString gone = oldVersion("gone.txt", 0, 40, false);
    // What the folder holds now cannot be known: the version stays.
    ASSERT_TRUE(volume_.unmount());
    catalog_->applyRetentionDays(store_.get());
    EXPECT_EQ(versionsOf("gone.txt"), 1);
    // Asked about the volume itself, where the empty mount point's folder
    // says that nothing is there.
    catalog_->expireVersions(volid_, store_.get(), 30);
    EXPECT_EQ(versionsOf("gone.txt"), 1);
    EXPECT_EQ(objects(), QSet<QString>{gone});
}

}  // namespace
