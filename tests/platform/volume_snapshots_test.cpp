#include "platform/SystemError.h"
#include "platform/VolumeSnapshots.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TempMachineRoot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUuid>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using platform::SnapshotForm;
using Type = LoopVolume::Type;

namespace {

std::string newSetId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

QByteArray contentAt(const std::string& path) { return readFileBytes(QString::fromStdString(path)); }

struct Space {
    int64_t total = 0;
    int64_t available = 0;  // to a writer who is not root
};

Space spaceOf(const QString& mountPoint)
{
    struct statvfs st {};
    if (::statvfs(mountPoint.toLocal8Bit().constData(), &st) != 0)
        return {};
    return {int64_t(st.f_blocks) * int64_t(st.f_frsize), int64_t(st.f_bavail) * int64_t(st.f_frsize)};
}

int64_t allocatedBytes(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_blocks) * 512 : -1;
}

// A file of size bytes: holes but for each of the pieces at its offset.
bool writeSparse(const QString& path, int64_t size, const std::vector<std::pair<int64_t, QByteArray>>& pieces)
{
    const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::ftruncate(fd, size) == 0;
    for (const auto& [offset, bytes] : pieces) {
        for (int64_t done = 0; ok && done < bytes.size();) {
            const ssize_t put = ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), offset + done);
            ok = put > 0;
            done += put;
        }
    }
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

QByteArray md5OfFile(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result().toHex();
}

QByteArray randomData(qsizetype size)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator generator(11);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

struct FormCase {
    Type type;
    SnapshotForm form;
};

class EachForm : public ::testing::TestWithParam<FormCase> {
protected:
    void SetUp() override
    {
        volume = std::make_unique<LoopVolume>(GetParam().type, QUuid::createUuid().toString(QUuid::WithoutBraces));
        SKIP_UNLESS_VOLUME(*volume);
        mount = volume->mountPoint().toStdString();
        QDir().mkpath(volume->mountPoint() + "/docs");
    }
    QString hidden() const { return volume->mountPoint() + "/" + platform::kSnapshotFolderName; }

    std::unique_ptr<LoopVolume> volume;
    std::string mount;
};

std::string formName(const ::testing::TestParamInfo<FormCase>& info)
{
    return LoopVolume::typeName(info.param.type).toStdString();
}

}  // namespace

// A file frozen before a write still reads as it was and keeps its mode,
// owner and group; the set and every copy are gone afterwards; what is not a plain file below the root is
// refused.
TEST_P(EachForm, FrozenFileKeepsItsMomentAndLeavesNothing)
{
    const QString file = volume->mountPoint() + "/docs/a.db";
    writeFileBytes(file, QByteArray(5000, 'o'));
    ASSERT_EQ(::chown(file.toLocal8Bit().constData(), 4242, 4343), 0);
    ASSERT_EQ(::chmod(file.toLocal8Bit().constData(), 0640), 0);
    auto snapshots = platform::volumeSnapshots(mount);
    ASSERT_TRUE(snapshots);
    ASSERT_EQ(snapshots->form(), GetParam().form);
    // A file changed a moment ago may be changed again within the same clock
    // tick; it is taken once it has settled.
    usleep(30 * 1000);
    const std::string setId = newSetId();
    {
        auto set = snapshots->create(setId);
        ASSERT_TRUE(set) << platform::lastError();
        auto frozen = set->freeze("docs/a.db");
        ASSERT_TRUE(frozen) << platform::lastError();
        // The file's own, whatever a copy of ours was made with.
        EXPECT_EQ(frozen->ownership().mode, 0640u);
        EXPECT_EQ(frozen->ownership().uid, 4242u);
        EXPECT_EQ(frozen->ownership().gid, 4343u);
        writeFileBytes(file, QByteArray(7000, 'n'));
        EXPECT_EQ(contentAt(frozen->path()), QByteArray(5000, 'o'));
        ASSERT_EQ(::symlink("/etc/passwd", (volume->mountPoint() + "/docs/link.db").toLocal8Bit().constData()), 0);
        usleep(30 * 1000);
        EXPECT_FALSE(set->freeze("docs/link.db"));
        EXPECT_FALSE(set->freeze("../docs/a.db"));
        EXPECT_FALSE(set->freeze("docs"));
        EXPECT_EQ(snapshots->list().size(), 1u);
    }
    EXPECT_TRUE(snapshots->list().empty());
    EXPECT_EQ(QDir(hidden()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

// A database with an open transaction (a journal beside it) is not taken
// from the live file or a clone; from a snapshot it is taken live once the
// transaction ended.
TEST_P(EachForm, DatabaseWithAnOpenTransactionIsNotTaken)
{
    const QString file = volume->mountPoint() + "/docs/b.db";
    writeFileBytes(file, QByteArray(4096, 'd'));
    writeFileBytes(file + "-journal", QByteArray(512, 'j'));
    usleep(30 * 1000);
    auto snapshots = platform::volumeSnapshots(mount);
    ASSERT_TRUE(snapshots);
    auto set = snapshots->create(newSetId());
    ASSERT_TRUE(set);
    EXPECT_FALSE(set->freeze("docs/b.db"));
    EXPECT_EQ(platform::lastError(), platform::ErrorSharingViolation);
    // A journal whose header was cleared is a finished one.
    writeFileBytes(file + "-journal", QByteArray(512, '\0'));
    usleep(30 * 1000);
    auto frozen = set->freeze("docs/b.db");
    ASSERT_TRUE(frozen) << platform::lastError();
    EXPECT_EQ(contentAt(frozen->path()), QByteArray(4096, 'd'));
    frozen.reset();
    set.reset();
    EXPECT_EQ(QDir(hidden()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

// A file that is mostly holes, larger than the volume, is frozen with its
// holes: the frozen form takes no more blocks than the file's data and reads
// as the file does, zeros where the holes are.
TEST_P(EachForm, SparseFileLargerThanTheVolumeIsFrozenWithItsHoles)
{
    const QString file = volume->mountPoint() + "/docs/disk.db";
    const Space empty = spaceOf(volume->mountPoint());
    const int64_t size = empty.total + 32 * 1024 * 1024;
    ASSERT_TRUE(writeSparse(file, size, {{4096, randomData(1024 * 1024)}, {empty.total / 2, randomData(512 * 1024)},
                                         {size - 100, QByteArray(100, 'e')}}));
    const std::string original = file.toStdString();
    const int64_t allocated = allocatedBytes(original);
    usleep(30 * 1000);
    auto snapshots = platform::volumeSnapshots(mount);
    ASSERT_TRUE(snapshots);
    auto set = snapshots->create(newSetId());
    ASSERT_TRUE(set);
    const int64_t availableBefore = spaceOf(volume->mountPoint()).available;
    auto frozen = set->freeze("docs/disk.db");
    ASSERT_TRUE(frozen) << platform::lastError();
    EXPECT_LE(allocatedBytes(frozen->path()), allocated + 64 * 1024);
    EXPECT_GE(spaceOf(volume->mountPoint()).available, availableBefore - allocated - 1024 * 1024);
    EXPECT_EQ(QFileInfo(QString::fromStdString(frozen->path())).size(), size);
    EXPECT_EQ(md5OfFile(frozen->path()), md5OfFile(original));
}

INSTANTIATE_TEST_SUITE_P(Filesystems, EachForm,
                         ::testing::Values(FormCase{Type::Btrfs, SnapshotForm::Subvolume},
                                           FormCase{Type::Xfs, SnapshotForm::FileClone},
                                           FormCase{Type::Ext4, SnapshotForm::LiveRead}),
                         formName);

// A copy whose data would leave the volume less free than the blocks kept
// for root and a twentieth of the volume is not made, though root could
// write it; a small file beside it still is copied.
TEST(VolumeSnapshots, CopyThatWouldLeaveTooLittleFreeSpaceIsNotMade)
{
    LoopVolume volume(Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 64);
    SKIP_UNLESS_VOLUME(volume);
    const QString docs = volume.mountPoint() + "/docs";
    QDir().mkpath(docs);
    const Space empty = spaceOf(volume.mountPoint());
    const int64_t dataSize = ((empty.available - empty.total / 20) / 2 + empty.total / 50) & ~int64_t(0xFFFF);
    ASSERT_TRUE(writeSparse(docs + "/disk.db", dataSize, {{0, QByteArray(dataSize, 'd')}}));
    writeFileBytes(docs + "/small.db", QByteArray(100000, 's'));
    const Space written = spaceOf(volume.mountPoint());
    ASSERT_GT(written.available, dataSize);
    ASSERT_LT(written.available - dataSize, written.total / 20);
    usleep(30 * 1000);
    auto snapshots = platform::volumeSnapshots(volume.mountPoint().toStdString());
    ASSERT_TRUE(snapshots);
    ASSERT_EQ(snapshots->form(), SnapshotForm::LiveRead);
    const std::string setId = newSetId();
    auto set = snapshots->create(setId);
    ASSERT_TRUE(set);
    EXPECT_FALSE(set->freeze("docs/disk.db"));
    EXPECT_EQ(platform::lastError(), platform::ErrorDiskFull);
    const QString setFolder = volume.mountPoint() + "/" + platform::kSnapshotFolderName + "/" + QString::fromStdString(setId);
    EXPECT_EQ(QDir(setFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    EXPECT_GE(spaceOf(volume.mountPoint()).available, written.available - 1024 * 1024);
    auto small = set->freeze("docs/small.db");
    ASSERT_TRUE(small) << platform::lastError();
    EXPECT_EQ(contentAt(small->path()), QByteArray(100000, 's'));
}

// A file the snapshot does not hold is copied from the live volume, and the
// set's folder of copies is made only for a live file that opens: a file in
// a nested subvolume (in neither) or one that is gone leaves nothing behind.
TEST(VolumeSnapshots, TheCopiesFolderIsMadeOnlyForALiveFileThatOpens)
{
    LoopVolume volume(Type::Btrfs, QUuid::createUuid().toString(QUuid::WithoutBraces));
    SKIP_UNLESS_VOLUME(volume);
    const QString docs = volume.mountPoint() + "/docs";
    QDir().mkpath(docs);
    QString output;
    if (!runCommand("btrfs", {"subvolume", "create", docs + "/sub"}, &output))
        GTEST_SKIP() << "btrfs subvolume create failed: " << output.toStdString();
    writeFileBytes(docs + "/sub/inner.db", QByteArray(3000, 'i'));
    usleep(30 * 1000);
    auto snapshots = platform::volumeSnapshots(volume.mountPoint().toStdString());
    ASSERT_TRUE(snapshots);
    ASSERT_EQ(snapshots->form(), SnapshotForm::Subvolume);
    const std::string setId = newSetId();
    auto set = snapshots->create(setId);
    ASSERT_TRUE(set) << platform::lastError();
    const QString hidden = volume.mountPoint() + "/" + platform::kSnapshotFolderName;
    const auto hiddenEntries = [&] { return QDir(hidden).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); };
    EXPECT_FALSE(set->freeze("docs/sub/inner.db"));
    EXPECT_FALSE(set->freeze("docs/missing.db"));
    EXPECT_EQ(hiddenEntries(), QStringList{QString::fromStdString(setId)});

    writeFileBytes(docs + "/later.db", QByteArray(4000, 'l'));
    usleep(30 * 1000);
    auto later = set->freeze("docs/later.db");
    ASSERT_TRUE(later) << platform::lastError();
    EXPECT_EQ(contentAt(later->path()), QByteArray(4000, 'l'));
    EXPECT_TRUE(hiddenEntries().contains(QString::fromStdString(setId) + ".copies"));
}

// Only entries named like our sets in a folder of ours are ours: others'
// snapshots, other names and a folder someone else made are left alone.
TEST(VolumeSnapshots, OnlyOurSetsAreListedAndDeleted)
{
    LoopVolume volume(Type::Btrfs, QUuid::createUuid().toString(QUuid::WithoutBraces));
    SKIP_UNLESS_VOLUME(volume);
    const QString root = volume.mountPoint();
    QString output;
    ASSERT_TRUE(runCommand("btrfs", {"subvolume", "snapshot", "-r", root, root + "/theirs"}, &output))
        << output.toStdString();
    auto snapshots = platform::volumeSnapshots(root.toStdString());
    ASSERT_TRUE(snapshots);
    EXPECT_TRUE(snapshots->list().empty());
    auto first = snapshots->create(newSetId());
    ASSERT_TRUE(first);
    const QString hidden = root + "/" + platform::kSnapshotFolderName;
    ASSERT_TRUE(runCommand("btrfs", {"subvolume", "snapshot", "-r", root, hidden + "/their-set"}, &output))
        << output.toStdString();
    auto second = snapshots->create(newSetId());
    ASSERT_TRUE(second);
    const auto own = snapshots->list();
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].setId, first->setId());
    EXPECT_EQ(own[1].setId, second->setId());
    EXPECT_FALSE(snapshots->destroy("their-set"));
    EXPECT_FALSE(snapshots->destroy("../theirs"));
    EXPECT_TRUE(snapshots->destroy(first->setId()));
    EXPECT_EQ(snapshots->list().size(), 1u);
    first.reset();
    second.reset();
    EXPECT_TRUE(snapshots->list().empty());
    EXPECT_TRUE(runCommand("btrfs", {"subvolume", "show", root + "/theirs"}, &output));
    EXPECT_TRUE(runCommand("btrfs", {"subvolume", "show", hidden + "/their-set"}, &output));
    runCommand("btrfs", {"subvolume", "delete", hidden + "/their-set"}, &output);

    // A hidden folder that others may write is not ours to use.
    ASSERT_EQ(::chmod(hidden.toLocal8Bit().constData(), 0777), 0);
    EXPECT_FALSE(snapshots->create(newSetId()));
    EXPECT_EQ(platform::lastError(), platform::ErrorAccessDenied);
}

// A removable volume is read live whatever it supports.
TEST(VolumeSnapshots, LiveOnlyVolumeMakesNoSnapshot)
{
    LoopVolume volume(Type::Btrfs, QUuid::createUuid().toString(QUuid::WithoutBraces));
    SKIP_UNLESS_VOLUME(volume);
    auto snapshots = platform::volumeSnapshots(volume.mountPoint().toStdString(), true);
    ASSERT_TRUE(snapshots);
    EXPECT_EQ(snapshots->form(), SnapshotForm::LiveRead);
    auto set = snapshots->create(newSetId());
    ASSERT_TRUE(set);
    EXPECT_EQ(set->form(), SnapshotForm::LiveRead);
}
