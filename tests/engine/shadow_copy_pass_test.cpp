#include "catalog/ICatalog.h"
#include "foundation/MorluxException.h"
#include "foundation/VolumeHelpers.h"
#include "platform/ChangeJournal.h"
#include "platform/VolumeSnapshots.h"
#include "service/BackupEngine.h"
#include "service/CatalogRegistry.h"
#include "service/PassStore.h"
#include "service/ShadowCopyPass.h"
#include "service/VolDataEngine.h"
#include "service/state/EngineState.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/SpawnedProcess.h"

#include <QThreadPool>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace enginetest;
using Type = LoopVolume::Type;

namespace {

const QString kSnapshotFolder = QString::fromLatin1(platform::kSnapshotFolderName);

// A second process that commits to a database in a loop, each commit
// rewriting rows across the file, until stopped.
class DatabaseWriter {
public:
    explicit DatabaseWriter(const QString& path)
    {
        started_ = sqlite_.start(QStringLiteral("sqlite3"), {path});
        if (!started_)
            return;
        sqlite_.write("CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB);\n"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400) "
                      "INSERT INTO t(body) SELECT randomblob(1500) FROM n;\n"
                      "SELECT 'created';\n");
        started_ = sqlite_.readUntil("created", 20000);
        feeder_ = std::thread([this] {
            for (int i = 0; !stop_; ++i) {
                const QByteArray commit =
                    QByteArray("BEGIN; UPDATE t SET body=randomblob(1500) WHERE id % 7 = ") + QByteArray::number(i % 7) +
                    "; INSERT INTO t(body) VALUES (randomblob(3000)); DELETE FROM t WHERE id IN "
                    "(SELECT id FROM t ORDER BY random() LIMIT 1); COMMIT;\n";
                if (!sqlite_.write(commit))
                    break;
                commits_ += 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        });
    }
    ~DatabaseWriter() { stop(); }

    bool started() const { return started_; }
    int commits() const { return commits_; }
    void stop()
    {
        stop_ = true;
        if (feeder_.joinable())
            feeder_.join();
        if (sqlite_.running()) {
            sqlite_.write(".quit\n");
            sqlite_.closeInput();
            sqlite_.finish(20000);
        }
    }

private:
    SpawnedProcess sqlite_;
    std::thread feeder_;
    std::atomic<bool> stop_{false};
    std::atomic<int> commits_{0};
    bool started_ = false;
};

QString integrityOf(const QByteArray& database)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/copy.db";
    writeFileBytes(path, database);
    const auto rows = DbReader(path).rows(QStringLiteral("PRAGMA integrity_check"));
    return rows.isEmpty() ? QStringLiteral("(no answer)") : rows.first().first().toString();
}

class ShadowPassTest : public ::testing::Test {
protected:
    void SetUpVolume(Type type, int sizeMb = 0)
    {
        volume = std::make_unique<LoopVolume>(type, QUuid::createUuid().toString(QUuid::WithoutBraces), sizeMb);
        engineState().stop = false;
        engineState().pause = false;
        QThreadPool::globalInstance()->setMaxThreadCount(8);
        folder = volume->mountPoint() + "/data";
        QDir().mkpath(folder);
        storeFolder = storeDir.path() + "/store";
    }
    void TearDown() override
    {
        // A catalog backup started by the last pass ends before the engine
        // does; reading its flag orders the job's end before the engine goes.
        QThreadPool::globalInstance()->waitForDone();
        EXPECT_FALSE(engine.dbBackupRunning);
        shadowCopyPass().setAfterCreateHook({});
    }

    void protect(const QString& protectedFolder)
    {
        QString error;
        ASSERT_TRUE(setUpLocalBackup(storeFolder, protectedFolder, &error)) << error.toStdString();
    }
    void pass() { engine.backupPass(++passNumber); }
    QString volid() const { return volumeIdOf(volume->mountPoint() + "/"); }
    QString snapshotFolder() const { return volume->mountPoint() + "/" + kSnapshotFolder; }

    // Names in the hidden folder (ours or placed there).
    QStringList snapshotEntries() const
    {
        return QDir(snapshotFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }
    qint64 pendingOf(const QString& name, const QString& column = "count(*)") const
    {
        return DbReader(pendingDbPath())
            .number(QString("SELECT %1 FROM file_pending WHERE name='%2'").arg(column, name));
    }
    QString snapshotState() const
    {
        const auto rows = DbReader(catalogDbPath())
                              .rows(QString("SELECT snapshot_state FROM vol_info WHERE volid='%1'").arg(volid()));
        return rows.isEmpty() ? QString() : rows.first().first().toString();
    }

    TempMachineRoot root;
    std::unique_ptr<LoopVolume> volume;
    QTemporaryDir storeDir;
    QString folder;
    QString storeFolder;
    BackupEngine engine;
    int64_t passNumber = 0;
};

class EachFilesystem : public ShadowPassTest, public ::testing::WithParamInterface<Type> {};

std::string typeName(const ::testing::TestParamInfo<Type>& info)
{
    return LoopVolume::typeName(info.param).toStdString();
}

}  // namespace

// The database is the only protected file: the volume has no version yet, so
// the queued dynamic row alone makes the stage due. The whole volume is
// protected, so whatever the stage leaves on it would be queued as well.
TEST_P(EachFilesystem, DatabaseWrittenAllThroughThePassIsStoredAsAConsistentDatabase)
{
    SetUpVolume(GetParam());
    SKIP_UNLESS_VOLUME(*volume);
    DatabaseWriter writer(folder + "/mail.db");
    ASSERT_TRUE(writer.started()) << "sqlite3 could not start";
    protect(volume->mountPoint());
    const int commitsBefore = writer.commits();
    pass();
    const int commitsDuring = writer.commits() - commitsBefore;
    writer.stop();
    EXPECT_GT(commitsDuring, 0) << "the writer did not write during the pass";

    const QMap<QString, QString> latest = latestByPath();
    ASSERT_TRUE(latest.contains(folder + "/mail.db")) << "the database was not stored";
    const auto content = restoredContent(storeFolder, latest.value(folder + "/mail.db"));
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(integrityOf(*content), "ok");
    EXPECT_EQ(pendingOf("mail.db"), 0);
    EXPECT_EQ(snapshotEntries(), QStringList());
    EXPECT_EQ(snapshotState(), "deleted");

    // The journal of the stage, read by the next pass, queues nothing of it
    // (the database itself may be queued again: it changed after the set).
    pass();
    EXPECT_EQ(DbReader(pendingDbPath()).number("SELECT count(*) FROM file_pending WHERE name!='mail.db'"), 0);
    for (auto it = latest.begin(); it != latest.end(); ++it)
        EXPECT_FALSE(it.key().contains(kSnapshotFolder)) << it.key().toStdString();
    for (const QString& path : latestByPath().keys())
        EXPECT_FALSE(path.contains(kSnapshotFolder)) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Filesystems, EachFilesystem, ::testing::Values(Type::Btrfs, Type::Xfs, Type::Ext4), typeName);

class SnapshotFilesystems : public ShadowPassTest, public ::testing::WithParamInterface<Type> {};

// A failure after the set was made still removes it; after the failure only
// our own sets are counted and only the oldest of ours goes.
TEST_P(SnapshotFilesystems, FailedStageRemovesItsSetAndTrimsOnlyOurs)
{
    SetUpVolume(GetParam());
    SKIP_UNLESS_VOLUME(*volume);
    writeFileBytes(folder + "/ledger.db", QByteArray(5000, 'l'));
    // Someone else's snapshot of the same volume, and something of theirs
    // beside ours in the hidden folder.
    QString output;
    const QString theirs = volume->mountPoint() + "/their-snapshot";
    if (GetParam() == Type::Btrfs)
        ASSERT_TRUE(runCommand("btrfs", {"subvolume", "snapshot", "-r", volume->mountPoint(), theirs}, &output))
            << output.toStdString();
    else
        ASSERT_TRUE(QDir().mkpath(theirs));
    ASSERT_TRUE(QDir().mkpath(snapshotFolder()));
    ASSERT_EQ(::chmod(snapshotFolder().toLocal8Bit().constData(), 0700), 0);
    ASSERT_TRUE(QDir().mkpath(snapshotFolder() + "/not-a-set"));
    QStringList ours;
    for (int i = 0; i < int(ShadowCopyPass::kKeptSnapshots); ++i) {
        ours << QUuid::createUuid().toString(QUuid::WithoutBraces);
        ASSERT_TRUE(QDir().mkpath(snapshotFolder() + "/" + ours.last()));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }

    shadowCopyPass().setAfterCreateHook([this] {
        // The set exists now, and it is the only new entry.
        EXPECT_EQ(snapshotEntries().size(), int(ShadowCopyPass::kKeptSnapshots) + 2);
        throw MorluxException("injected");
    });
    protect(folder);
    pass();
    // Eight of ours and theirs: nothing trimmed, the failed set gone.
    QStringList expected = ours;
    expected << "not-a-set";
    expected.sort();
    EXPECT_EQ(snapshotEntries(), expected);
    EXPECT_TRUE(QFileInfo(theirs).isDir());
    EXPECT_EQ(snapshotState(), "deleted");
    EXPECT_EQ(pendingOf("ledger.db"), 1) << "nothing was read after the failure";

    // A ninth of ours: the next failure removes the oldest of ours only.
    ours << QUuid::createUuid().toString(QUuid::WithoutBraces);
    ASSERT_TRUE(QDir().mkpath(snapshotFolder() + "/" + ours.last()));
    ICatalog* catalog = getCatalog();
    ASSERT_NE(catalog, nullptr);
    catalog->makeSnapshotDue(volid());
    shadowCopyPass().setAfterCreateHook([] { throw MorluxException("injected"); });
    pass();
    expected = ours.mid(1);
    expected << "not-a-set";
    expected.sort();
    EXPECT_EQ(snapshotEntries(), expected);
    EXPECT_TRUE(QFileInfo(theirs).isDir());
    if (GetParam() == Type::Btrfs) {
        EXPECT_TRUE(runCommand("btrfs", {"subvolume", "show", theirs}, &output)) << output.toStdString();
    }

    // Without the failure the file is stored and the set goes as well.
    shadowCopyPass().setAfterCreateHook({});
    catalog->makeSnapshotDue(volid());
    pass();
    EXPECT_TRUE(latestByPath().contains(folder + "/ledger.db"));
    EXPECT_EQ(snapshotEntries(), expected);
}

INSTANTIATE_TEST_SUITE_P(Filesystems, SnapshotFilesystems, ::testing::Values(Type::Btrfs, Type::Xfs), typeName);

// The snapshot of the stage is a subvolume of its own: none of its entries
// reaches the volume's change journal.
TEST_F(ShadowPassTest, BtrfsSnapshotLeavesNoRecordInTheJournal)
{
    SetUpVolume(Type::Btrfs);
    SKIP_UNLESS_VOLUME(*volume);
    writeFileBytes(folder + "/a.db", QByteArray(7000, 'a'));
    writeFileBytes(folder + "/sub/b.db", QByteArray(9000, 'b'));
    QString setId;
    shadowCopyPass().setAfterCreateHook([&] {
        const QStringList entries = snapshotEntries();
        if (!entries.isEmpty())
            setId = entries.first();
    });
    protect(folder);
    pass();
    ASSERT_FALSE(setId.isEmpty());
    EXPECT_EQ(latestByPath().size(), 2);

    auto journal = platform::openChangeJournal(volume->mountPoint().toStdString());
    ASSERT_TRUE(journal);
    platform::JournalData data;
    ASSERT_TRUE(journal->query(data));
    std::vector<platform::JournalRecord> records;
    int64_t next = 0;
    ASSERT_TRUE(journal->read(data.journalId, data.firstUsn, 1 << 20, records, &next));
    for (const auto& record : records) {
        EXPECT_NE(QString::fromStdString(record.name), setId);
        EXPECT_NE(record.name, "a.db") << "a file inside the snapshot was journaled";
    }
}

// A removable volume gets no snapshot: its dynamic files are read live.
TEST_F(ShadowPassTest, RemovableVolumeStoresDynamicFilesByLiveRead)
{
    SetUpVolume(Type::Btrfs);
    SKIP_UNLESS_VOLUME(*volume);
    writeFileBytes(folder + "/stick.db", QByteArray(6000, 's'));
    protect(folder);
    ICatalog* catalog = getCatalog();
    const std::shared_ptr<IStore> store = getStore();
    ASSERT_TRUE(catalog && store);
    VolDataEngine stick(volume->mountPoint() + "/", volid(), "stick", true, catalog, store.get());
    stick.doBackup();
    EXPECT_TRUE(latestByPath().contains(folder + "/stick.db"));
    EXPECT_EQ(pendingRows(), 0);
    EXPECT_EQ(snapshotEntries(), QStringList());
}

// Without snapshots a file rewritten while it is read is not taken: it stays
// queued with its try count raised, and nothing is stored for it.
TEST_F(ShadowPassTest, Ext4LiveReadOfAFileRewrittenDuringTheReadStaysQueued)
{
    SetUpVolume(Type::Ext4, 128);
    SKIP_UNLESS_VOLUME(*volume);
    const QString path = folder + "/busy.db";
    writeFileBytes(path, QByteArray(24 * 1024 * 1024, 'x'));
    writeFileBytes(folder + "/quiet.db", QByteArray(8000, 'q'));
    protect(folder);

    std::atomic<bool> stop{false};
    std::atomic<bool> writing{false};
    std::thread rewriter([&] {
        const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY);
        char block[4096];
        for (int i = 0; !stop && fd >= 0; ++i) {
            std::memset(block, 'a' + i % 26, sizeof block);
            [[maybe_unused]] ssize_t written = ::pwrite(fd, block, sizeof block, off_t(i % 6000) * 4096);
            writing = true;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        writing = true;
        if (fd >= 0)
            ::close(fd);
    });
    // On a loaded machine the pass could otherwise read the file before the
    // first rewrite and rightly store it.
    while (!writing)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pass();
    stop = true;
    rewriter.join();

    const QMap<QString, QString> latest = latestByPath();
    EXPECT_FALSE(latest.contains(path));
    EXPECT_TRUE(latest.contains(folder + "/quiet.db"));
    EXPECT_EQ(pendingOf("busy.db"), 1);
    EXPECT_GT(pendingOf("busy.db", "try_cnt"), 0);
    EXPECT_EQ(snapshotEntries(), QStringList());
}

// A stage cut short by a hard stop leaves its set recorded as made: the next
// stage removes that set by its id before it makes its own.
TEST_F(ShadowPassTest, SetLeftByAStoppedServiceGoesAtTheNextStage)
{
    SetUpVolume(Type::Btrfs);
    SKIP_UNLESS_VOLUME(*volume);
    writeFileBytes(folder + "/ledger.db", QByteArray(5000, 'l'));
    protect(folder);
    pass();
    ASSERT_TRUE(latestByPath().contains(folder + "/ledger.db"));

    const QUuid left = QUuid::createUuid();
    QString output;
    ASSERT_TRUE(runCommand("btrfs",
                           {"subvolume", "snapshot", "-r", volume->mountPoint(),
                            snapshotFolder() + "/" + left.toString(QUuid::WithoutBraces)},
                           &output))
        << output.toStdString();
    ICatalog* catalog = getCatalog();
    ASSERT_NE(catalog, nullptr);
    catalog->markSnapshotCreated(volid(), left);
    writeFileBytes(folder + "/ledger.db", QByteArray(6000, 'm'));
    catalog->makeSnapshotDue(volid());
    pass();
    EXPECT_EQ(snapshotEntries(), QStringList());
    EXPECT_EQ(snapshotState(), "deleted");
}
