// A folder store that fails as a disk does, under the real service: its
// folder gone (a backup disk not mounted there), or one object larger than
// its filesystem takes. Only the store's own failures stop a pass, and they
// never make the store's folders anew.

#include "service/DemoSetup.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/RunningService.h"

#include <QRandomGenerator>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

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
