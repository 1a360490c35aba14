// A store that goes away in the middle of a pass and comes back, against real
// servers on loopback (s3rver, smbd): the files its absence left unstored are
// not held against them (their try counts stay 0, so the queue does not park
// them), each pass says once that the store failed and counts those files in
// its line, and every file is in the store within two passes of its return.

#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "service/BackupEngine.h"
#include "service/DemoSetup.h"
#include "storage/S3Store.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/S3rverProcess.h"
#include "tests/support/SmbServer.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <thread>

using namespace enginetest;

namespace {

constexpr int kFiles = 240;
// Objects the store must hold before the server is taken away: the pass is
// then well under way, with most of its files still to store.
constexpr int kStoredBeforeTheCut = 12;

// Bytes that neither compress nor repeat another file's.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

int filesBelowNamed(const QString& folder, const QString& suffix)
{
    int count = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        count += it.next().endsWith(suffix) ? 1 : 0;
    return count;
}

class StoreOutageTest : public ::testing::Test {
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
    virtual int objectsAtTheServer() = 0;
    virtual void stopServer() = 0;
    virtual bool startServer() = 0;
    // The content object is in the store.
    virtual bool holds(const QString& md5) = 0;

    void pass() { engine.backupPass(++passes); }

    void outageInTheMiddleOfAPass()
    {
        for (int i = 0; i < kFiles; ++i)
            writeFileBytes(QString("%1/f%2.bin").arg(folder).arg(i), randomBytes(1500 + i, 100 + i));
        useStore();
        if (HasFatalFailure() || IsSkipped())
            return;
        const qsizetype logStart = serviceLogText().size();

        std::thread first([this] { pass(); });
        QElapsedTimer waited;
        waited.start();
        while (objectsAtTheServer() < kStoredBeforeTheCut && waited.elapsed() < 120000)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stopServer();
        first.join();
        ASSERT_GT(pendingRows(), 0) << "the pass ended before the server went: nothing was cut";

        // The outage lasts a whole pass more, with files changed meanwhile.
        for (int i = 0; i < 5; ++i)
            writeFileBytes(QString("%1/while-down%2.bin").arg(folder).arg(i), randomBytes(900 + i, 500 + i));
        pass();
        const qint64 waiting = pendingRows();
        EXPECT_GT(waiting, 5);
        DbReader pending(pendingDbPath());
        EXPECT_EQ(pending.number("SELECT count(*) FROM file_pending WHERE try_cnt!=0"), 0)
            << "a store that failed raised the files' try counts";

        // Each pass that met the failed store says so once, and its line
        // counts the files the store did not take.
        const QByteArray duringOutage = serviceLogText().mid(logStart);
        const QByteArray passLine = "Pass of " + QFile::encodeName(volume.mountPoint());
        int passLines = 0;
        for (const QByteArray& line : duringOutage.split('\n')) {
            if (!line.contains(passLine))
                continue;
            ++passLines;
            EXPECT_TRUE(line.contains("(store unreachable: ")) << line.constData();
            EXPECT_FALSE(line.contains("; skipped 0")) << line.constData();
        }
        EXPECT_GE(passLines, 1) << duringOutage.constData();
        EXPECT_EQ(duringOutage.count("Store unreachable, this pass stores no more files of "), passLines)
            << duringOutage.constData();

        ASSERT_TRUE(startServer());
        pass();
        pass();
        EXPECT_EQ(pendingRows(), 0) << "files left out of the store after it came back";
        const QMap<QString, QString> latest = latestByPath();
        for (const QString& path : filesBelow(folder).keys()) {
            ASSERT_TRUE(latest.contains(path)) << path.toStdString();
            EXPECT_TRUE(holds(latest.value(path))) << path.toStdString();
        }
    }

    TempMachineRoot root;
    LoopVolume volume{LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 64};
    QString folder;
    BackupEngine engine;
    int64_t passes = 0;
};

class S3StoreOutageTest : public StoreOutageTest {
protected:
    void useStore() override
    {
        if (!server.available())
            GTEST_SKIP() << server.whyNot().toStdString();
        host = server.hostSetting();
        StoreSettings settings;
        settings.s3User = S3rverProcess::kAccessKeyId;
        settings.s3Secret = S3rverProcess::kSecretKey;
        settings.s3Host = host;
        QString error;
        ASSERT_TRUE(setUpS3Backup(settings, folder, &error)) << error.toStdString();
    }
    int objectsAtTheServer() override { return filesBelowNamed(server.dataFolder(), "._S3rver_object"); }
    void stopServer() override { server.stop(); }
    bool startServer() override
    {
        const bool started = server.start();
        if (!started)
            ADD_FAILURE() << server.whyNot().toStdString();
        return started;
    }
    // Asked once the passes are over: the bucket is listed once.
    bool holds(const QString& md5) override
    {
        if (!listed) {
            S3Store bucket(S3rverProcess::kAccessKeyId, S3rverProcess::kSecretKey,
                           (readStoreId() + ".tarvik").toLatin1(), *S3Endpoint::parse(host));
            listed = bucket.listObjects(&keys);
        }
        return keys.keys.count(md5.toLatin1()) == 1;
    }

    S3rverProcess server;
    QString host;
    KeyCollector keys;
    bool listed = false;
};

class SmbStoreOutageTest : public StoreOutageTest {
protected:
    void useStore() override
    {
        SKIP_UNLESS_SMB(server);
        ASSERT_TRUE(writeStoreId(kStoreId));
        StoreSettings settings;
        settings.storeType = QStringLiteral("NAS");
        settings.nasHost = server.url("backups");
        settings.nasUser = server.user();
        settings.nasPassword = server.password();
        writeStoreSettings(settings);
        QDir().mkpath(dbsDir());
        QString error;
        ASSERT_TRUE(protectFolder(folder, &error)) << error.toStdString();
    }
    QString storeFolder() const
    {
        return server.sharePath() + "/backups/.tarvik.data/" + storeFolderName(kStoreId);
    }
    // Stored objects are named by their 32-digit MD5 alone.
    int objectsAtTheServer() override
    {
        int count = 0;
        QDirIterator it(storeFolder(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            count += it.next().section('/', -1).size() == 32 ? 1 : 0;
        return count;
    }
    void stopServer() override { ASSERT_TRUE(server.stop()); }
    bool startServer() override { return server.start(); }
    bool holds(const QString& md5) override
    {
        return QFileInfo::exists(storeFolder() + '/' + md5.at(0) + '/' + md5.at(8) + '/' + md5.back() + '/' + md5);
    }

    static inline const QString kStoreId = QStringLiteral("7b7b7b7b0123456789abcdef7b7b7b7b");
    SmbServer server;
};

}  // namespace

TEST_F(S3StoreOutageTest, FilesCutOffByTheOutageAreStoredOnceTheServerIsBack) { outageInTheMiddleOfAPass(); }

TEST_F(SmbStoreOutageTest, FilesCutOffByTheOutageAreStoredOnceTheShareIsBack) { outageInTheMiddleOfAPass(); }
