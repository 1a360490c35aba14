#include "platform/SystemError.h"
#include "platform/VolumeSnapshots.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TempMachineRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using platform::SnapshotForm;
using Type = LoopVolume::Type;

namespace {

std::string newSetId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

QByteArray contentAt(const std::string& path) { return readFileBytes(QString::fromStdString(path)); }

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

// A file frozen before a write still reads as it was; the set and every
// copy are gone afterwards; what is not a plain file below the root is
// refused.
TEST_P(EachForm, FrozenFileKeepsItsMomentAndLeavesNothing)
{
    const QString file = volume->mountPoint() + "/docs/a.db";
    writeFileBytes(file, QByteArray(5000, 'o'));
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

INSTANTIATE_TEST_SUITE_P(Filesystems, EachForm,
                         ::testing::Values(FormCase{Type::Btrfs, SnapshotForm::Subvolume},
                                           FormCase{Type::Xfs, SnapshotForm::FileClone},
                                           FormCase{Type::Ext4, SnapshotForm::LiveRead}),
                         formName);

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
