#include "foundation/Registry.h"
#include "foundation/VolumeHelpers.h"
#include "foundation/state/EngineState.h"
#include "service/BackupEngine.h"
#include "tests/engine/EngineTestSupport.h"

#include <QElapsedTimer>
#include <QSet>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace enginetest;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kScale = 4;  // the checked build runs the same soak on fewer files
#else
constexpr int kScale = 1;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kForkedEngineWorks = false;
#else
constexpr bool kForkedEngineWorks = true;
#endif

constexpr int kFiles = 2000 / kScale;
constexpr int kLimit = 3;
// The files edited in every round after the first; the others keep their
// first content.
constexpr int kHot = 150 / kScale;

QString fileName(const QString& folder, int i) { return QString("%1/d%2/f%3.txt").arg(folder).arg(i % 20).arg(i); }

QByteArray contentOf(int file, int round)
{
    return QString("file %1 round %2 ").arg(file).arg(file < kHot ? round : 0).toUtf8().repeated(3 + file % 5);
}

void editRound(const QString& folder, int round)
{
    for (int i = 0; i < (round == 0 ? kFiles : kHot); ++i)
        writeFileBytes(fileName(folder, i), contentOf(i, round));
}

QSet<QString> objectNames(const QString& storeFolder)
{
    QSet<QString> names;
    QDirIterator it(dataRoot(storeFolder), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        if (isObjectName(name))
            names.insert(name);
    }
    return names;
}

// How many hot files' newest versions restore to that round's content (the
// files' names are unique across the folders).
int hotFilesAt(const QString& storeFolder, const QString& volid, int round)
{
    DbReader catalog(catalogDbPath());
    QMap<QString, QString> newest;
    for (const auto& row : catalog.rows(QString("SELECT f.name, i.md5 FROM file_%1 f JOIN image i ON i.img_id=f.img_id "
                                                "ORDER BY f.file_id")
                                            .arg(volid)))
        newest.insert(row[0].toString(), row[1].toString());
    int count = 0;
    for (int i = 0; i < kHot; ++i) {
        const QString md5 = newest.value(QFileInfo(fileName({}, i)).fileName());
        count += !md5.isEmpty() && restoredContent(storeFolder, md5) == contentOf(i, round) ? 1 : 0;
    }
    return count;
}

// The engine of the service in a process of its own, running backup passes
// back to back; once the stop file exists it runs passes until nothing is
// queued and ends as the service does, its last jobs done.
pid_t startEngine(const QString& stopFile)
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Runs as long as the test drives it, and never outlives the test.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(1);
    QThreadPool::globalInstance()->setMaxThreadCount(8);
    BackupEngine engine;
    int64_t pass = 0;
    while (!QFileInfo::exists(stopFile))
        engine.backupPass(++pass);
    for (int last = 0; last < 5; ++last) {
        engine.backupPass(++pass);
        QThreadPool::globalInstance()->waitForDone();
        if (pendingRows() == 0)
            break;
    }
    QThreadPool::globalInstance()->waitForDone();
    ::_exit(0);
}

void killEngine(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

// 2,000 files edited in rounds while the engine runs with a limit of three
// versions, killed twice in the middle of its work: afterwards every file's
// newest content restores, each file keeps at most three versions, every
// content a row names is in the store, and the store holds nothing else.
TEST(LimitsSoak, EditsAndKillsLeaveEveryNewestVersionAndNoStrayObject)
{
    if (!kForkedEngineWorks)
        GTEST_SKIP() << "the engine runs in forked processes, which the thread sanitizer does not follow";
    TempMachineRoot root;
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 128);
    SKIP_UNLESS_VOLUME(volume);
    QTemporaryDir storeDir;
    const QString folder = volume.mountPoint() + "/data";
    const QString storeFolder = storeDir.path() + "/store";
    const QString stopFile = storeDir.path() + "/stop";
    editRound(folder, 0);
    QString error;
    ASSERT_TRUE(setUpLocalBackup(storeFolder, folder, &error)) << error.toStdString();
    {
        RegistryKey key;
        ASSERT_EQ(key.create(), 0);
        ASSERT_EQ(key.writeDword("MAX_VERSIONS", kLimit), 0);
    }

    int round = 0;
    // Two runs killed while they store, with edits before and during each.
    for (int run = 0; run < 2; ++run) {
        const int before = objectNames(storeFolder).size();
        const pid_t engine = startEngine(stopFile);
        ASSERT_GT(engine, 0);
        // Each run has at least one round of new contents to store (the
        // first contents, or the round edited while no engine ran); how much
        // more depends on where the last run was killed, so the waits ask
        // for parts of one round only.
        ASSERT_TRUE(waitUntil([&] { return objectNames(storeFolder).size() >= before + kHot / 2; }, testsupport::kEventLimitMs))
            << "nothing stored in run " << run;
        editRound(folder, ++round);
        ASSERT_TRUE(waitUntil([&] { return objectNames(storeFolder).size() >= before + kHot; }, testsupport::kEventLimitMs));
        killEngine(engine);
        editRound(folder, ++round);
    }

    const QString volid = volumeIdOf(volume.mountPoint());
    // The last run stores what is left, sees a few more rounds and ends
    // cleanly.
    const pid_t engine = startEngine(stopFile);
    ASSERT_GT(engine, 0);
    const bool drained = waitUntil([] { return pendingRows() == 0; }, testsupport::kEventLimitMs);
    // Each round is waited for until it is stored, so the hot files gain a
    // version per round however slowly the passes run.
    bool roundsStored = drained;
    for (int i = 0; i < 4 && roundsStored; ++i) {
        editRound(folder, ++round);
        roundsStored = waitUntil(
            [&] {
                // A few reads a second: a reader in a tight loop holds off
                // the engine's writes to the catalog.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return hotFilesAt(storeFolder, volid, round) == kHot;
            },
            testsupport::kEventLimitMs);
    }
    writeFileBytes(stopFile, "stop");
    const bool ended = waitUntil([&] { return ::waitpid(engine, nullptr, WNOHANG) == engine; }, testsupport::kEventLimitMs);
    if (!ended)
        killEngine(engine);
    ASSERT_TRUE(drained) << "the queue never emptied";
    ASSERT_TRUE(roundsStored) << "round " << round << " was never stored: "
                              << hotFilesAt(storeFolder, volid, round) << " of " << kHot << " files hold it, "
                              << hotFilesAt(storeFolder, volid, round - 1) << " the round before; "
                              << pendingRows() << " rows pending";
    ASSERT_TRUE(ended) << "the engine did not end";

    DbReader catalog(catalogDbPath());
    const QString files = "file_" + volid;
    const QString dentries = "dentry_" + volid;
    QMap<QString, QString> newest;
    QMap<QString, int> versionCount;
    for (const auto& row : catalog.rows(QString("SELECT f.name, i.md5, f.pdentry_id FROM %1 f JOIN image i ON i.img_id=f.img_id "
                                                "ORDER BY f.file_id")
                                            .arg(files))) {
        const QString path = dentryPath(catalog, dentries, row[2].toLongLong()) + '/' + row[0].toString();
        newest.insert(path, row[1].toString());
        versionCount[path] += 1;
    }
    EXPECT_EQ(pendingRows(), 0);
    ASSERT_EQ(newest.size(), kFiles);
    int atLimit = 0;
    for (int i = 0; i < kFiles; ++i) {
        const QString path = fileName(folder, i);
        ASSERT_TRUE(newest.contains(path)) << path.toStdString();
        const auto content = restoredContent(storeFolder, newest.value(path));
        ASSERT_TRUE(content.has_value()) << path.toStdString();
        ASSERT_EQ(*content, contentOf(i, round)) << path.toStdString();
        EXPECT_LE(versionCount.value(path), kLimit) << path.toStdString();
        atLimit += versionCount.value(path) == kLimit ? 1 : 0;
    }
    EXPECT_GT(atLimit, 0) << "the limit was never reached";

    // The store holds exactly the contents that image rows name, and every
    // content a version uses reads back whole.
    QSet<QString> named;
    for (const auto& row : catalog.rows("SELECT md5 FROM image"))
        named.insert(row[0].toString());
    const QSet<QString> stored = objectNames(storeFolder);
    EXPECT_EQ(QSet<QString>(stored).subtract(named).size(), 0) << "objects without a row";
    for (const auto& row : catalog.rows("SELECT md5 FROM image WHERE rcnt>0"))
        EXPECT_TRUE(stored.contains(row[0].toString())) << "missing object " << row[0].toString().toStdString();
    for (const auto& row : catalog.rows(QString("SELECT DISTINCT i.md5 FROM %1 f JOIN image i ON i.img_id=f.img_id").arg(files)))
        ASSERT_TRUE(restoredContent(storeFolder, row[0].toString()).has_value()) << row[0].toString().toStdString();
    EXPECT_EQ(catalog.number("SELECT count(*) FROM image_lost"), 0);
}
