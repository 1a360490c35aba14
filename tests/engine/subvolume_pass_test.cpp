#include "catalog/ICatalog.h"
#include "foundation/ServiceLog.h"
#include "foundation/VolumeHelpers.h"
#include "foundation/state/EngineState.h"
#include "platform/VolumeSnapshots.h"
#include "service/BackupEngine.h"
#include "service/CatalogRegistry.h"
#include "tests/engine/EngineTestSupport.h"

#include <QRegularExpression>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace enginetest;

namespace {

const QString kSnapshotFolder = QString::fromLatin1(platform::kSnapshotFolderName);

// A file of size bytes, all hole but its first bytes.
void writeSparse(const QString& path, qint64 size, const QByteArray& head)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.constData(), size_t(head.size())), head.size());
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// A small tmpfs mounted on a folder while the object lives.
class TmpfsMount {
public:
    explicit TmpfsMount(const QString& at) : at_(QFile::encodeName(at))
    {
        mounted_ = ::mount("tmpfs", at_.constData(), "tmpfs", 0, "size=4m") == 0;
    }
    ~TmpfsMount()
    {
        if (mounted_)
            ::umount2(at_.constData(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    QByteArray at_;
    bool mounted_ = false;
};

struct PassLine {
    qint64 stored = -1;
    qint64 bytes = -1;
    QString rest;
};

// The last "Pass of <mount>: stored n files (b bytes); skipped ..." line in text.
PassLine lastPassLine(const QByteArray& text, const QString& mountPoint)
{
    const QRegularExpression line("Pass of " + QRegularExpression::escape(mountPoint + "/") +
                                  R"(: stored (\d+) files \((\d+) bytes\); (skipped[^\r\n]*))");
    PassLine found;
    for (auto it = line.globalMatch(QString::fromUtf8(text)); it.hasNext();) {
        const auto match = it.next();
        found = {match.captured(1).toLongLong(), match.captured(2).toLongLong(), match.captured(3)};
    }
    return found;
}

// One protected folder on a fresh btrfs volume; a nested subvolume inside it
// where the case asks for one, else a plain folder of the same name.
class SubvolumePassTest : public ::testing::Test {
protected:
    SubvolumePassTest() : volume(LoopVolume::Type::Btrfs, QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

    void SetUp() override
    {
        SKIP_UNLESS_VOLUME(volume);
        engineState().stop = false;
        engineState().pause = false;
        QThreadPool::globalInstance()->setMaxThreadCount(8);
        folder = volume.mountPoint() + "/prot";
        QDir().mkpath(folder);
        storeFolder = storeDir.path() + "/store";
    }
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(); }

    void pass() { engine.backupPass(++passNumber); }
    QString volid() const { return volumeIdOf(volume.mountPoint() + "/"); }

    // Names of the catalog's folder entries of the volume.
    QStringList dentryNames() const
    {
        DbReader catalog(catalogDbPath());
        QStringList names;
        for (const auto& row : catalog.rows(QStringLiteral("SELECT name FROM dentry_%1").arg(volid())))
            names << row.first().toString();
        return names;
    }

    TempMachineRoot root;
    LoopVolume volume;
    QTemporaryDir storeDir;
    QString folder;
    QString storeFolder;
    BackupEngine engine;
    int64_t passNumber = 0;
};

}  // namespace

// The same tree stored from a plain folder and from one holding a nested
// subvolume. A subvolume repeats the volume's inode numbers and is outside
// what the volume's walk and change records see: its files are left out on
// purpose, said once and counted, never counted as stored. Every file the
// pass line counts has a version whose content restores, and the snapshot
// stage's own folders never enter the catalog.
class EachTree : public SubvolumePassTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EachTree, EveryFileIsStoredOrLeftOutAndThePassLineCountsVersions)
{
    const bool nested = GetParam();
    const QString sub = folder + "/sub";
    if (nested) {
        QString output;
        if (!runCommand("btrfs", {"subvolume", "create", sub}, &output))
            GTEST_SKIP() << "btrfs subvolume create failed: " << output.toStdString();
    }
    // The database outside makes the pass run its snapshot stage.
    QMap<QString, QByteArray> outside{{folder + "/a.txt", "alpha"},
                                      {folder + "/b.txt", "bravo " + QByteArray(3000, 'b')},
                                      {folder + "/mail.db", "mail " + QByteArray(4000, 'm')}};
    QMap<QString, QByteArray> inside{{sub + "/s1.txt", "sierra one"},
                                     {sub + "/s2.txt", "sierra two"},
                                     {sub + "/deep/s3.txt", "sierra three"},
                                     {sub + "/notes.db", "a database " + QByteArray(5000, 'd')}};
    for (auto it = outside.begin(); it != outside.end(); ++it)
        writeFileBytes(it.key(), it.value());
    for (auto it = inside.begin(); it != inside.end(); ++it)
        writeFileBytes(it.key(), it.value());
    writeSparse(sub + "/big.bin", 64 << 20, "the start of a sparse file");
    const QString big = sub + "/big.bin";
    inside.insert(big, readFileBytes(big));
    QString error;
    ASSERT_TRUE(setUpLocalBackup(storeFolder, folder, &error)) << error.toStdString();

    const qsizetype before = serviceLogText().size();
    pass();
    QByteArray written = serviceLogText().mid(before);
    QMap<QString, QByteArray> expected = outside;
    if (!nested)
        expected.insert(inside);
    const QMap<QString, QString> latest = latestByPath();
    EXPECT_EQ(latest.keys(), expected.keys());
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        ASSERT_TRUE(latest.contains(it.key()));
        EXPECT_EQ(restoredContent(storeFolder, latest.value(it.key())), it.value());
    }
    qint64 bytes = 0;
    for (const QByteArray& content : expected)
        bytes += content.size();
    PassLine line = lastPassLine(written, volume.mountPoint());
    EXPECT_EQ(line.stored, versions().size()) << written.constData();
    EXPECT_EQ(line.bytes, bytes) << written.constData();
    const QByteArray leftOut = "Not backed up, it lies in another subvolume: " + QFile::encodeName(sub) + "\r";
    if (nested) {
        EXPECT_EQ(written.count(leftOut), 1) << written.constData();
        EXPECT_EQ(line.rest.toStdString(), "skipped 1 (in another subvolume or mount: 1)") << written.constData();
    } else {
        EXPECT_FALSE(written.contains("another subvolume")) << written.constData();
        EXPECT_EQ(line.rest.toStdString(), "skipped 0") << written.constData();
    }
    EXPECT_FALSE(written.contains("not found where it was listed")) << written.constData();
    EXPECT_EQ(pendingRows(), 0);

    const auto expectNoSnapshotFolderInTheCatalog = [&] {
        for (const QString& name : dentryNames()) {
            EXPECT_NE(name, kSnapshotFolder) << name.toStdString();
            EXPECT_FALSE(name.endsWith(".copies")) << name.toStdString();
        }
        for (const QString& path : latestByPath().keys())
            EXPECT_FALSE(path.contains(kSnapshotFolder)) << path.toStdString();
    };
    ASSERT_TRUE(QFileInfo(volume.mountPoint() + "/" + kSnapshotFolder).isDir()) << "the stage did not run";

    // Edits: those outside are stored; those inside the subvolume are not
    // seen, and nothing is counted for them. A file queued but gone when it
    // is read is said and counted as skipped, not as stored.
    const qsizetype versionsBefore = versions().size();
    writeFileBytes(folder + "/a.txt", "alpha, edited");
    writeFileBytes(sub + "/s1.txt", "sierra one, edited");
    writeFileBytes(folder + "/gone.txt", "here a moment");
    ASSERT_TRUE(QFile::remove(folder + "/gone.txt"));
    pass();
    written = serviceLogText().mid(before);
    line = lastPassLine(written, volume.mountPoint());
    EXPECT_EQ(line.stored, versions().size() - versionsBefore) << written.constData();
    EXPECT_EQ(written.count("Not backed up, it was not found where it was listed: " + QFile::encodeName(folder) +
                            "/gone.txt\r"),
              1)
        << written.constData();
    EXPECT_TRUE(line.rest.contains("not found where listed: 1")) << line.rest.toStdString();
    EXPECT_EQ(restoredContent(storeFolder, latestByPath().value(folder + "/a.txt")), QByteArray("alpha, edited"));
    if (nested) {
        EXPECT_EQ(line.stored, 1) << written.constData();
        EXPECT_EQ(written.count(leftOut), 1) << "said once, not at every pass";
    } else {
        EXPECT_EQ(restoredContent(storeFolder, latestByPath().value(sub + "/s1.txt")), QByteArray("sierra one, edited"));
    }

    // The stage's folders were read from the journal by this pass.
    expectNoSnapshotFolderInTheCatalog();

    // The volume walked again from its root: still nothing of them.
    ICatalog* catalog = getCatalog();
    ASSERT_TRUE(catalog);
    catalog->clearFullScanDone(volid());
    pass();
    expectNoSnapshotFolderInTheCatalog();
}

INSTANTIATE_TEST_SUITE_P(Btrfs, EachTree, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "NestedSubvolume" : "PlainFolder");
                         });

// A protected folder that is itself a nested subvolume, and a filesystem
// mounted inside another protected folder, are left out the same way: said
// once each with the reason, counted, nothing of them stored.
TEST_F(SubvolumePassTest, AProtectedSubvolumeAndAMountInsideAFolderAreLeftOut)
{
    const QString sub = volume.mountPoint() + "/sub";
    QString output;
    if (!runCommand("btrfs", {"subvolume", "create", sub}, &output))
        GTEST_SKIP() << "btrfs subvolume create failed: " << output.toStdString();
    writeFileBytes(sub + "/s1.txt", "sierra one");
    writeFileBytes(folder + "/a.txt", "alpha");
    QDir().mkpath(folder + "/tmp");
    TmpfsMount tmpfs(folder + "/tmp");
    if (!tmpfs.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    writeFileBytes(folder + "/tmp/t.txt", "on tmpfs");
    QString error;
    ASSERT_TRUE(setUpLocalBackup(storeFolder, folder, &error)) << error.toStdString();
    ASSERT_TRUE(setUpLocalBackup(storeFolder, sub, &error)) << error.toStdString();

    const qsizetype before = serviceLogText().size();
    pass();
    const QByteArray written = serviceLogText().mid(before);
    EXPECT_EQ(written.count("Not backed up, it lies in another subvolume: " + QFile::encodeName(sub) + "\r"), 1)
        << written.constData();
    EXPECT_EQ(written.count("Not backed up, it lies on another mounted volume: " + QFile::encodeName(folder) +
                            "/tmp\r"),
              1)
        << written.constData();
    EXPECT_EQ(latestByPath().keys(), QStringList{folder + "/a.txt"});
    const PassLine line = lastPassLine(written, volume.mountPoint());
    EXPECT_EQ(line.stored, 1) << written.constData();
    EXPECT_EQ(line.rest.toStdString(), "skipped 2 (in another subvolume or mount: 2)") << written.constData();
    EXPECT_EQ(pendingRows(), 0);
}
