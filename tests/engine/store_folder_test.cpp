// A folder store that fails in the ways a disk does, under the real service
// and the real pass: its folder gone (a backup disk not mounted there), one
// object larger than its filesystem takes, the whole volume read-only. Only
// the store's own failures stop a pass; they never make the store's folders
// anew, never use up the files' tries and never bring the snapshot stage
// back at every pass.

#include "foundation/state/EngineState.h"
#include "service/BackupEngine.h"
#include "service/DemoSetup.h"
#include "tests/engine/EngineTestSupport.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/TextStreams.h"
#include "storage/S3Config.h"
#include "storage/S3Store.h"
#include "tests/support/RunningService.h"
#include "tests/support/S3rverProcess.h"

#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace enginetest;

namespace {

// Minutes: a pass runs every 15 s, slower on a loaded machine.
constexpr int kWaitMs = 300000;

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Every version in the catalog comes back from the store folder whole.
void expectEveryVersionRestores(const QString& storeFolder)
{
    const QList<Version> all = versions();
    EXPECT_FALSE(all.isEmpty());
    for (const Version& v : all)
        EXPECT_TRUE(restoredContent(storeFolder, v.md5).has_value()) << v.name.toStdString() << " " << v.md5.toStdString();
}

class ServiceLogFile {
public:
    explicit ServiceLogFile(const TempMachineRoot& root) : path_(root.path("/var/lib/Morlux/Tarvik/logs/MorluxSvc.log")) {}
    QByteArray text() const { return readFileBytes(path_); }
    qsizetype size() const { return text().size(); }
    qsizetype count(const QByteArray& what, qsizetype from) const { return text().mid(from).count(what); }

private:
    QString path_;
};

QByteArray passLineOf(const LoopVolume& volume) { return "Pass of " + QFile::encodeName(volume.mountPoint()); }

}  // namespace

// The store folder is renamed away while the service runs, as when the disk
// behind it is not mounted, and renamed back: nothing is written in its place
// meanwhile, and what changed is stored once it is back.
TEST(StoreFolderWithService, AFolderGoneIsNeverMadeAgainAndGetsEveryChangeOnItsReturn)
{
    TempMachineRoot root;
    LoopVolume volume(LoopVolume::Type::Ext4, newUuid(), 64);
    SKIP_UNLESS_VOLUME(volume);
    QTemporaryDir storeDir;
    const QString folder = volume.mountPoint() + "/data";
    const QString store = storeDir.path() + "/store";
    writeFileBytes(folder + "/kept.txt", "stored before the store went");
    writeFileBytes(folder + "/gone-test.txt", "first version");
    QString error;
    ASSERT_TRUE(setUpLocalBackup(store, folder, &error)) << error.toStdString();
    const ServiceLogFile log(root);
    const QByteArray passLine = passLineOf(volume);

    RunningService service(MORLUX_SVC_PATH, root.path());
    ASSERT_TRUE(waitUntil([&] { return latestByPath().contains(folder + "/gone-test.txt"); }, kWaitMs))
        << "the service stored nothing";

    ASSERT_TRUE(QDir().rename(store, store + ".away"));
    const qsizetype awayFrom = log.size();
    const QByteArray changed = "changed while the store was away";
    writeFileBytes(folder + "/gone-test.txt", changed);
    writeFileBytes(folder + "/new-while-away.txt", "made while the store was away");
    // Two passes fall due while it is away (a pass the store's absence
    // stops at its start logs why instead of its line).
    EXPECT_TRUE(waitUntil(
        [&] {
            return QFileInfo::exists(store) ||
                   log.count(passLine, awayFrom) + log.count("Failed to init NAS store", awayFrom) >= 2;
        },
        kWaitMs));
    EXPECT_FALSE(QFileInfo::exists(store)) << "the service made the store folder again";
    EXPECT_TRUE(log.text().mid(awayFrom).contains("The store's folder is missing: " + QFile::encodeName(store)))
        << log.text().mid(awayFrom).constData();
    if (QFileInfo::exists(store)) {
        ASSERT_TRUE(QDir().rename(store, store + ".made"));
    }

    ASSERT_TRUE(QDir().rename(store + ".away", store));
    const qsizetype backFrom = log.size();
    ASSERT_TRUE(waitUntil([&] { return log.count(passLine, backFrom) >= 2; }, kWaitMs))
        << log.text().mid(backFrom).constData();
    const QMap<QString, QString> latest = latestByPath();
    ASSERT_TRUE(latest.contains(folder + "/gone-test.txt"));
    EXPECT_EQ(restoredContent(store, latest.value(folder + "/gone-test.txt")), std::optional<QByteArray>(changed));
    EXPECT_TRUE(latest.contains(folder + "/new-while-away.txt"));
    EXPECT_EQ(pendingRows(), 0);
    expectEveryVersionRestores(store);
    EXPECT_EQ(log.count("Object missing or damaged in the store", 0), 0) << log.text().constData();
}

// The store's filesystem takes no file as large as one object (the service
// runs with a file-size limit, as a FAT disk has one): that file uses up its
// tries and is set aside with the reason, and every other file of the
// volume is stored in the same pass.
TEST(StoreFolderWithService, AnObjectTooLargeForTheStoreIsSetAsideWhileTheRestOfTheVolumeIsStored)
{
    TempMachineRoot root;
    LoopVolume volume(LoopVolume::Type::Ext4, newUuid(), 64);
    SKIP_UNLESS_VOLUME(volume);
    QTemporaryDir storeDir;
    const QString folder = volume.mountPoint() + "/data";
    const QString store = storeDir.path() + "/store";
    constexpr rlim_t kLimit = 2 * 1024 * 1024;
    constexpr int kSmall = 40;
    const QString big = folder + "/big.bin";
    writeFileBytes(big, randomBytes(3 * 1024 * 1024, 1));
    for (int i = 0; i < kSmall; ++i)
        writeFileBytes(QString("%1/small-%2.bin").arg(folder).arg(i), randomBytes(2000 + i, 10 + i));
    QString error;
    ASSERT_TRUE(setUpLocalBackup(store, folder, &error)) << error.toStdString();
    const ServiceLogFile log(root);
    const QByteArray passLine = passLineOf(volume);

    RunningService service(MORLUX_SVC_PATH, root.path(), [] {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit{kLimit, kLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    ASSERT_TRUE(waitUntil([&] { return log.count(passLine, 0) >= 1; }, kWaitMs)) << log.text().constData();
    const QMap<QString, QString> afterFirst = latestByPath();
    for (int i = 0; i < kSmall; ++i)
        EXPECT_TRUE(afterFirst.contains(QString("%1/small-%2.bin").arg(folder).arg(i))) << i;
    EXPECT_FALSE(afterFirst.contains(big));

    const QByteArray setAside = "Not backed up, the store refused it (the store's file system takes no file this "
                                "large), try 3 of 3, set aside until the tries are reset: " +
                                QFile::encodeName(big);
    EXPECT_TRUE(waitUntil([&] { return log.count(setAside, 0) == 1 || log.count(passLine, 0) >= 3; }, kWaitMs));
    EXPECT_EQ(log.count(setAside, 0), 1) << log.text().constData();
    EXPECT_EQ(log.count("Store unreachable", 0), 0) << log.text().constData();
    DbReader pending(pendingDbPath());
    EXPECT_EQ(pending.number("SELECT try_cnt FROM file_pending WHERE name='big.bin'"), 3);
    EXPECT_EQ(pendingRows(), 1);
    expectEveryVersionRestores(store);
}

// The store stops taking writes while only dynamic files wait, which only
// the snapshot stage stores: the passes of the outage run no stage and leave
// the try counts as they were; once the store answers again the stage runs
// and stores them.
class StageOutageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_VOLUME(volume);
        engineState().stop = false;
        engineState().pause = false;
        QThreadPool::globalInstance()->setMaxThreadCount(4);
        folder = volume.mountPoint() + "/data";
    }
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(); }

    // The store settings and the protected folder.
    virtual void useStore() = 0;
    virtual void takeAway() = 0;
    virtual void bringBack() = 0;
    // The content the object restores to; nothing when it does not.
    virtual std::optional<QByteArray> restoredOf(const QString& md5) = 0;
    // What the log says of the store while it is away.
    virtual QByteArray outageReason() const = 0;

    void pass()
    {
        engine.backupPass(++passes);
        QThreadPool::globalInstance()->waitForDone();
    }

    // A dynamic file that used up its tries before, as the queue keeps one.
    void queueSpentFile(const QString& name)
    {
        struct stat file {};
        struct stat parent {};
        ASSERT_EQ(::stat(QFile::encodeName(folder + "/" + name).constData(), &file), 0);
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &parent), 0);
        const QString volid = DbReader(catalogDbPath()).rows("SELECT volid FROM vol_info").value(0).value(0).toString();
        ASSERT_FALSE(volid.isEmpty());
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "stage-outage-test");
            db.setDatabaseName(pendingDbPath());
            ASSERT_TRUE(db.open());
            QSqlQuery insert(db);
            insert.prepare("INSERT INTO file_pending (frn, pfrn, name, volid, size, try_cnt) VALUES (?, ?, ?, ?, ?, 3)");
            insert.addBindValue(qint64(file.st_ino));
            insert.addBindValue(qint64(parent.st_ino));
            insert.addBindValue(name);
            insert.addBindValue(volid);
            insert.addBindValue(qint64(file.st_size));
            ASSERT_TRUE(insert.exec());
            // The stage falls due.
            QSqlQuery due(db);
            ASSERT_TRUE(due.exec("ATTACH DATABASE '" + catalogDbPath() + "' AS catalog"));
            ASSERT_TRUE(due.exec("UPDATE catalog.vol_info SET last_snapshot_time=NULL"));
            db.close();
        }
        QSqlDatabase::removeDatabase("stage-outage-test");
    }

    void outageWithOnlyDynamicFilesWaiting()
    {
        writeFileBytes(folder + "/plain.txt", "a plain file");
        writeFileBytes(folder + "/mail.db", "first mailbox");
        useStore();
        if (HasFatalFailure() || IsSkipped())
            return;
        pass();
        ASSERT_TRUE(latestByPath().contains(folder + "/mail.db"));

        const QByteArray changed = "the mailbox changed";
        writeFileBytes(folder + "/mail.db", changed);
        writeFileBytes(folder + "/ledger.db", "a ledger that failed three times");
        queueSpentFile("ledger.db");
        if (HasFatalFailure())
            return;

        takeAway();
        if (HasFatalFailure())
            return;
        const qsizetype outageFrom = serviceLogText().size();
        for (int i = 0; i < 4; ++i)
            pass();
        const QByteArray outage = serviceLogText().mid(outageFrom);
        EXPECT_LE(outage.count("Creating showdow copy: "), 1) << outage.constData();
        EXPECT_TRUE(outage.contains(outageReason())) << outage.constData();
        EXPECT_EQ(DbReader(pendingDbPath()).number("SELECT try_cnt FROM file_pending WHERE name='ledger.db'"), 3)
            << "the try count of a file was reset while the store took nothing";

        bringBack();
        if (HasFatalFailure())
            return;
        pass();
        pass();
        const QMap<QString, QString> latest = latestByPath();
        EXPECT_TRUE(latest.contains(folder + "/ledger.db"));
        EXPECT_EQ(pendingRows(), 0);
        ASSERT_TRUE(latest.contains(folder + "/mail.db"));
        EXPECT_EQ(restoredOf(latest.value(folder + "/mail.db")), std::optional<QByteArray>(changed));
        for (const Version& v : versions())
            EXPECT_TRUE(restoredOf(v.md5).has_value()) << v.name.toStdString();
    }

    TempMachineRoot root;
    LoopVolume volume{LoopVolume::Type::Ext4, newUuid(), 64};
    QString folder;
    BackupEngine engine;
    int64_t passes = 0;
};

// The store's volume turns read-only.
class ReadOnlyStoreTest : public StageOutageTest {
protected:
    void useStore() override
    {
        SKIP_UNLESS_VOLUME(storeVolume);
        store = storeVolume.mountPoint() + "/store";
        QString error;
        ASSERT_TRUE(setUpLocalBackup(store, folder, &error)) << error.toStdString();
    }
    void takeAway() override { ASSERT_TRUE(runCommand("mount", {"-o", "remount,ro", storeVolume.mountPoint()})); }
    void bringBack() override { ASSERT_TRUE(runCommand("mount", {"-o", "remount,rw", storeVolume.mountPoint()})); }
    std::optional<QByteArray> restoredOf(const QString& md5) override { return restoredContent(store, md5); }
    QByteArray outageReason() const override { return "The store takes no write: "; }

    LoopVolume storeVolume{LoopVolume::Type::Ext4, newUuid(), 64};
    QString store;
};

// The S3 server stops answering.
class StoppedS3ServerTest : public StageOutageTest {
protected:
    void useStore() override
    {
        if (!server.available())
            GTEST_SKIP() << server.whyNot().toStdString();
        StoreSettings settings;
        settings.s3User = S3rverProcess::kAccessKeyId;
        settings.s3Secret = S3rverProcess::kSecretKey;
        settings.s3Host = server.hostSetting();
        QString error;
        ASSERT_TRUE(setUpS3Backup(settings, folder, &error)) << error.toStdString();
    }
    void takeAway() override { server.stop(); }
    QByteArray outageReason() const override { return "S3Store::recheck, S3 request failed"; }
    void bringBack() override { ASSERT_TRUE(server.start()) << server.whyNot().toStdString(); }
    std::optional<QByteArray> restoredOf(const QString& md5) override
    {
        S3Store bucket(S3rverProcess::kAccessKeyId, S3rverProcess::kSecretKey, (readStoreId() + ".tarvik").toLatin1(),
                       *S3Endpoint::parse(server.hostSetting()));
        TextSink sink;
        if (!bucket.restoreData(md5, &sink) || md5Hex(sink.bytes()) != md5)
            return std::nullopt;
        QByteArray bytes = sink.bytes();
        if (bytes.size() % 8 != 0)
            return std::nullopt;
        const BlowfishCipher cipher((readStoreId() + readDataPassPhrase()).toLatin1());
        cipher.decryptBuffer(bytes.data(), bytes.size());
        return inflatedBytes(bytes);
    }

    S3rverProcess server;
};

TEST_F(ReadOnlyStoreTest, PassesOfTheOutageRunNoSnapshotStageAndResetNoTryCount)
{
    outageWithOnlyDynamicFilesWaiting();
}

TEST_F(StoppedS3ServerTest, PassesOfTheOutageRunNoSnapshotStageAndResetNoTryCount)
{
    outageWithOnlyDynamicFilesWaiting();
}
