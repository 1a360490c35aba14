#include "catalog/ICatalog.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/VolumeHelpers.h"
#include "foundation/state/EngineState.h"
#include "platform/ChangeJournal.h"
#include "platform/VolumeSnapshots.h"
#include "service/BackupEngine.h"
#include "service/CatalogRegistry.h"
#include "service/CmdServer.h"
#include "service/PassStore.h"
#include "service/ShadowCopyPass.h"
#include "service/VolDataEngine.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/restore/HostProcess.h"
#include "tests/restore/RestoreTestSupport.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/TestUser.h"
#include "tests/support/WaitUntil.h"

#include <QCryptographicHash>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
        started_ = sqlite_.readUntil("created", testsupport::kEventLimitMs);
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
            sqlite_.finish(testsupport::kEventLimitMs);
        }
    }

private:
    SpawnedProcess sqlite_;
    std::thread feeder_;
    std::atomic<bool> stop_{false};
    std::atomic<int> commits_{0};
    bool started_ = false;
};


struct VolumeSpace {
    qint64 total = 0;
    qint64 available = 0;  // to a writer who is not root
};

VolumeSpace spaceOf(const QString& mountPoint)
{
    struct statvfs st {};
    if (::statvfs(nativePath(mountPoint).c_str(), &st) != 0)
        return {};
    return {qint64(st.f_blocks) * qint64(st.f_frsize), qint64(st.f_bavail) * qint64(st.f_frsize)};
}

// The least space the volume had free for users while the object lived,
// looked at every millisecond.
class FreeSpaceLow {
public:
    explicit FreeSpaceLow(const QString& mountPoint) : mountPoint_(mountPoint), low_(spaceOf(mountPoint).available)
    {
        watcher_ = std::thread([this] {
            while (!stop_) {
                low_ = std::min<qint64>(low_, spaceOf(mountPoint_).available);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~FreeSpaceLow() { stop(); }
    qint64 stop()
    {
        stop_ = true;
        if (watcher_.joinable())
            watcher_.join();
        return low_;
    }

private:
    QString mountPoint_;
    std::atomic<qint64> low_;
    std::atomic<bool> stop_{false};
    std::thread watcher_;
};

// A file of size bytes, holes but for the given bytes at offset.
void writeSparse(const QString& path, qint64 size, qint64 offset, const QByteArray& data)
{
    const int fd = ::open(nativePath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    for (qint64 done = 0; done < data.size();) {
        const ssize_t put = ::pwrite(fd, data.constData() + done, size_t(data.size() - done), offset + done);
        ASSERT_GT(put, 0);
        done += put;
    }
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
}

QByteArray md5Of(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

QByteArray md5OfFile(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result().toHex();
}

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

// The stage reads a user's database from a copy of its own, private to the
// service; the version keeps the file's mode, owner and group, so a restore
// gives the owner a file they can open.
TEST_P(EachFilesystem, FileStoredByTheStageComesBackWithItsOwnerAndMode)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the restore host is not part of the thread-sanitizer build, and the owner's child "
                    "process would start threads after a fork, which the sanitizer does not allow";
#endif
    SetUpVolume(GetParam());
    SKIP_UNLESS_VOLUME(*volume);
    TestUser owner;
    SKIP_UNLESS_USER(owner);
    TempUserConfig config;
    const QString notes = folder + "/notes.db";
    const QByteArray content = "the owner's notes " + QByteArray(6000, 'n');
    ASSERT_EQ(::chown(nativePath(folder).c_str(), owner.uid(), owner.gid()), 0);
    TestUser::letThrough(folder + "/notes.db");
    ASSERT_EQ(owner.run([&] {
        const int fd = ::open(nativePath(notes).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        const bool ok = fd >= 0 && ::write(fd, content.constData(), size_t(content.size())) == content.size() &&
                        ::fchmod(fd, 0640) == 0;
        if (fd >= 0)
            ::close(fd);
        return ok ? 0 : 1;
    }), 0);
    protect(folder);
    CmdServer commands;
    commands.start();
    pass();
    ASSERT_TRUE(latestByPath().contains(notes)) << "the database was not stored";

    ASSERT_EQ(runHost({"register"}).exitCode, 0);
    const QStringList volumes = runHost({"list", "Morlux Tarvik"}).output.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(volumes.size(), 1) << volumes.join('|').toStdString();
    ASSERT_TRUE(QFile::remove(notes));
    const HostRun restored = runHost({"restore", "Morlux Tarvik/" + volumes.first().section('\t', 1) + "/data/notes.db"});
    EXPECT_EQ(restored.exitCode, 0) << restored.errors.toStdString();

    struct stat st {};
    ASSERT_EQ(::stat(nativePath(notes).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, owner.uid());
    EXPECT_EQ(st.st_gid, owner.gid());
    EXPECT_EQ(readFileBytes(notes), content);
    EXPECT_EQ(owner.run([&] {
        const int fd = ::open(nativePath(notes).c_str(), O_RDWR);
        if (fd < 0)
            return 1;
        ::close(fd);
        return 0;
    }), 0) << "the owner cannot open the restored file";
    engineState().stop = true;
    commands.stop();
    engineState().stop = false;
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

// A store that fails during the stage is not the files' doing: their try
// counts stay, and the stage, the only one that reads the dynamic files,
// comes again at the next pass instead of an interval later.
TEST_F(ShadowPassTest, AStoreFailingDuringTheStageBringsTheStageBackAtTheNextPass)
{
    SetUpVolume(Type::Ext4);
    SKIP_UNLESS_VOLUME(*volume);
    writeFileBytes(folder + "/first.txt", QByteArray(5000, 'f'));
    protect(folder);
    pass();
    ASSERT_TRUE(latestByPath().contains(folder + "/first.txt"));

    writeFileBytes(folder + "/ledger.db", QByteArray(9000, 'l'));
    ICatalog* catalog = getCatalog();
    ASSERT_NE(catalog, nullptr);
    catalog->makeSnapshotDue(volid());
    // The first pass's catalog copy may still be running beside: it ends
    // before the store is broken, so that only the next pass meets it.
    QThreadPool::globalInstance()->waitForDone();
    // Where the store's objects go, a file: no object can be written.
    const QString objects = storeDataDir(storeFolder);
    ASSERT_TRUE(QDir().rename(objects, objects + ".away"));
    writeFileBytes(objects, "not a folder");
    pass();
    EXPECT_FALSE(latestByPath().contains(folder + "/ledger.db"));
    EXPECT_EQ(pendingOf("ledger.db"), 1);
    EXPECT_EQ(pendingOf("ledger.db", "try_cnt"), 0);

    // The pass's catalog copy runs beside it and tries the store too: it ends
    // before the store's folder comes back, or it could make a new one first.
    QThreadPool::globalInstance()->waitForDone();
    ASSERT_TRUE(QFile::remove(objects));
    ASSERT_TRUE(QDir().rename(objects + ".away", objects));
    pass();
    EXPECT_TRUE(latestByPath().contains(folder + "/ledger.db"));
    EXPECT_EQ(pendingRows(), 0);
}

// A file of the user's that is mostly holes, larger than the whole volume:
// the stage's copy (a plain copy on ext4, none on btrfs, which reads it from
// its snapshot) takes no more than its data, and it is stored with its holes
// read as zeros.
class SparseFile : public ShadowPassTest, public ::testing::WithParamInterface<Type> {};

TEST_P(SparseFile, LargerThanTheVolumeIsStoredWithoutTakingItsFreeSpace)
{
    SetUpVolume(GetParam(), GetParam() == Type::Ext4 ? 64 : 128);
    SKIP_UNLESS_VOLUME(*volume);
    const QString disk = folder + "/disk.db";
    const VolumeSpace before = spaceOf(volume->mountPoint());
    const QByteArray data = randomBytes(2 * 1024 * 1024, 7);
    writeSparse(disk, before.total + 32 * 1024 * 1024, before.total / 2, data);
    protect(folder);
    const qint64 availableBefore = spaceOf(volume->mountPoint()).available;
    FreeSpaceLow low(volume->mountPoint());
    pass();
    // At most a copy of the data, and what a snapshot and the filesystem's
    // own bookkeeping take.
    EXPECT_GE(low.stop(), availableBefore - 2 * data.size() - before.total / 8);

    const QMap<QString, QString> latest = latestByPath();
    ASSERT_TRUE(latest.contains(disk)) << "the sparse file was not stored";
    const auto content = restoredContent(storeFolder, latest.value(disk));
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(content->size(), QFileInfo(disk).size());
    EXPECT_EQ(md5Of(*content), md5OfFile(disk));
    EXPECT_EQ(pendingOf("disk.db"), 0);
    EXPECT_EQ(snapshotEntries(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Filesystems, SparseFile, ::testing::Values(Type::Ext4, Type::Btrfs), typeName);

// Data whose copy would leave the volume less free than the blocks kept for
// root and a twentieth of the volume is not copied: the file is skipped for
// the stage, once, with the reason in the log, and stays queued.
TEST_F(ShadowPassTest, Ext4CopyThatWouldLeaveTooLittleFreeSpaceIsSkippedAndStaysQueued)
{
    SetUpVolume(Type::Ext4, 64);
    SKIP_UNLESS_VOLUME(*volume);
    const QString disk = folder + "/disk.db";
    const VolumeSpace empty = spaceOf(volume->mountPoint());
    // Room for the data once and for its copy, but the copy would leave less
    // than a twentieth free.
    const qint64 dataSize = ((empty.available - empty.total / 20) / 2 + empty.total / 50) & ~qint64(0xFFFF);
    writeSparse(disk, dataSize, 0, QByteArray(dataSize, 'd'));
    const VolumeSpace written = spaceOf(volume->mountPoint());
    ASSERT_GT(written.available, dataSize);
    ASSERT_LT(written.available - dataSize, written.total / 20);
    protect(folder);
    const int logged = serviceLogText().count("its copy would leave its volume too little free space: " + disk.toUtf8());
    FreeSpaceLow low(volume->mountPoint());
    pass();
    EXPECT_GE(low.stop(), written.available - 4 * 1024 * 1024);

    EXPECT_FALSE(latestByPath().contains(disk));
    EXPECT_EQ(pendingOf("disk.db"), 1);
    EXPECT_EQ(pendingOf("disk.db", "try_cnt"), 0);
    const QByteArray log = serviceLogText();
    EXPECT_EQ(log.count("Not backed up for now, its copy would leave its volume too little free space: " + disk.toUtf8()),
              logged + 1)
        << log.right(2000).toStdString();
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
