// A store that stops taking writes while only dynamic files wait, which only
// the snapshot stage stores, with the real pass run in this process: the
// passes of the outage run no stage and leave the try counts as they were.

#include "foundation/state/EngineState.h"
#include "foundation/streams/BlowfishCipher.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/TextStreams.h"
#include "service/BackupEngine.h"
#include "service/DemoSetup.h"
#include "storage/S3Config.h"
#include "storage/S3Store.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/S3rverProcess.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace enginetest;

namespace {

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// The store stops taking writes while only dynamic files wait, which only
// the snapshot stage stores: the passes of the outage run no stage and leave
// the try counts as they were; once the store answers again the stage runs
// and stores them.
class StageOutageTest : public ::testing::Test {
protected:
    // The stop and pause flags are reached through a free function rather than the fixture, so
    // each test clears what an earlier one may have left set.
    void SetUp() override
    {
        SKIP_UNLESS_VOLUME(volume);
        engineState().stop = false;
        engineState().pause = false;
        QThreadPool::globalInstance()->setMaxThreadCount(4);
        folder = volume.mountPoint() + "/data";
    }
    // Tasks still in the global pool could use the volume and the engine, which are destroyed
    // right after this.
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(); }

    // The store settings and the protected folder.
    virtual void useStore() = 0;
    virtual void takeAway() = 0;
    virtual void bringBack() = 0;
    // The content the object restores to; nothing when it does not.
    virtual std::optional<QByteArray> restoredOf(const QString& md5) = 0;
    // What the log says of the store while it is away.
    virtual QByteArray outageReason() const = 0;

    // Pass numbers start at 1 and grow by one. Waiting for the pool lets the log and the databases
    // be read with no pool task still running.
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
        // The queue row names the file and its folder by inode number, so both must exist before
        // the row is made.
        ASSERT_EQ(::stat(QFile::encodeName(folder + "/" + name).constData(), &file), 0);
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &parent), 0);
        // With no row in vol_info both value(0) calls yield an empty default, which the next
        // assertion turns into a failure.
        const QString volid = DbReader(catalogDbPath()).rows("SELECT volid FROM vol_info").value(0).value(0).toString();
        ASSERT_FALSE(volid.isEmpty());
        {
            // The block ends the life of db and both queries before removeDatabase() below: Qt
            // wants no handle left on a connection that is removed.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "stage-outage-test");
            db.setDatabaseName(pendingDbPath());
            ASSERT_TRUE(db.open());
            QSqlQuery insert(db);
            // The literal 3 is the try count that the outage must leave alone. frn takes the inode
            // of the file, pfrn that of the folder.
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

    // The scenario for both kinds of store: a working pass, four passes of outage, then recovery.
    // The queue is checked before the store comes back, because the recovery passes are expected
    // to empty it.
    void outageWithOnlyDynamicFilesWaiting()
    {
        writeFileBytes(folder + "/plain.txt", "a plain file");
        writeFileBytes(folder + "/mail.db", "first mailbox");
        useStore();
        // A skip or a failed assertion in useStore() returns only from there. Without this check
        // the passes would run with no store set up.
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
        // Only text logged after this mark is judged, which leaves out the lines of the first,
        // working pass.
        const qsizetype outageFrom = serviceLogText().size();
        for (int i = 0; i < 4; ++i)
            pass();
        const QByteArray outage = serviceLogText().mid(outageFrom);
        // One such line in four passes is tolerated. A stage begun at each pass would give four
        // and fail.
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
        // Two optionals are compared, so content that cannot be restored fails here just as wrong
        // content does.
        EXPECT_EQ(restoredOf(latest.value(folder + "/mail.db")), std::optional<QByteArray>(changed));
        for (const Version& v : versions())
            EXPECT_TRUE(restoredOf(v.md5).has_value()) << v.name.toStdString();
    }

    // Members are destroyed in reverse order: the engine goes before the volume, and the temporary
    // root goes last.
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
    // The store can still be read after this. The kernel refuses a read-only remount while a file
    // on the volume is open for writing, so it matters that pass() has waited for the pool.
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
        // The MD5 is that of the bytes as stored, still encrypted, so it is compared before
        // decryption.
        if (!bucket.restoreData(md5, &sink) || md5Hex(sink.bytes()) != md5)
            return std::nullopt;
        QByteArray bytes = sink.bytes();
        // Blowfish works on blocks of 8 bytes: 24 bytes pass, while 20 leave 4 over and give
        // nothing.
        if (bytes.size() % 8 != 0)
            return std::nullopt;
        // The key is the store id followed by the pass phrase. Content was deflated first and
        // encrypted second, so it is decrypted in place and then inflated.
        const BlowfishCipher cipher((readStoreId() + readDataPassPhrase()).toLatin1());
        cipher.decryptBuffer(bytes.data(), bytes.size());
        return inflatedBytes(bytes);
    }

    S3rverProcess server;
};

}  // namespace

TEST_F(ReadOnlyStoreTest, PassesOfTheOutageRunNoSnapshotStageAndResetNoTryCount)
{
    outageWithOnlyDynamicFilesWaiting();
}

TEST_F(StoppedS3ServerTest, PassesOfTheOutageRunNoSnapshotStageAndResetNoTryCount)
{
    outageWithOnlyDynamicFilesWaiting();
}
