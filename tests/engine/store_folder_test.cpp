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
