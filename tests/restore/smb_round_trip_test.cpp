// The whole road over a real SMB share: the service's backup pass protects a
// folder on a loop-mounted volume into a NAS store on a share of smbd on
// loopback, and the command-line host restores it byte for byte. A share
// that goes away for good fails the pass's store jobs and leaves the files
// pending.

#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "service/BackupEngine.h"
#include "service/CmdServer.h"
#include "service/DemoSetup.h"
#include "service/SettingsCommand.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/restore/AdminMemberSupport.h"
#include "tests/restore/HostProcess.h"
#include "tests/restore/RestoreTestSupport.h"
#include "tests/support/SmbServer.h"

#include <QThreadPool>
#include <gtest/gtest.h>

#include <thread>

using namespace enginetest;

namespace {

const QString kStoreId = QStringLiteral("5a5a5a5a0123456789abcdef5a5a5a5a");

}  // namespace

class SmbRoundTrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_SMB(server);
        SKIP_UNLESS_VOLUME(volume);
        engineState().stop = false;
        engineState().pause = false;
        QThreadPool::globalInstance()->setMaxThreadCount(4);
        folder = volume.mountPoint() + "/data";
        ASSERT_TRUE(writeStoreId(kStoreId));
        StoreSettings settings;
        settings.storeType = QStringLiteral("NAS");
        settings.nasHost = server.url("backups");
        settings.nasUser = server.user();
        settings.nasPassword = server.password();
        writeStoreSettings(settings);
        QDir().mkpath(dbsDir());
        // The host keeps the share's client library to its exit; its leak
        // check would only list the library's own allocations.
        const QByteArray asan = qgetenv("ASAN_OPTIONS");
        qputenv("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "detect_leaks=0");
        commands.start();
    }
    void TearDown() override
    {
        engineState().stop = true;
        commands.stop();
        engineState().stop = false;
        QThreadPool::globalInstance()->waitForDone();
    }

    void pass() { engine.backupPass(++passes); }

    TempMachineRoot root;
    TempUserConfig user;
    SmbServer server;
    LoopVolume volume{LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 64};
    QString folder;
    BackupEngine engine;
    CmdServer commands;
    int64_t passes = 0;
};

TEST_F(SmbRoundTrip, TheServiceBacksUpToTheShareAndTheHostRestoresByteIdentical)
{
    QMap<QString, QByteArray> files;
    files.insert(folder + "/top.txt", "top of the tree\n");
    files.insert(folder + "/sub/a.bin", randomBytes(200000, 1));
    files.insert(folder + "/sub/deep/b.txt", randomBytes(3000, 2));
    for (auto it = files.begin(); it != files.end(); ++it)
        writeFileBytes(it.key(), it.value());
    QString error;
    ASSERT_TRUE(protectFolder(folder, &error)) << error.toStdString();
    pass();
    ASSERT_EQ(pendingRows(), 0);
    const QMap<QString, QString> latest = latestByPath();
    for (auto it = files.begin(); it != files.end(); ++it) {
        ASSERT_TRUE(latest.contains(it.key())) << it.key().toStdString();
        // The object is on the share, below the share's own folder.
        const QString name = latest.value(it.key());
        EXPECT_TRUE(QFileInfo::exists(server.sharePath() + "/backups/.tarvik.data/" + storeFolderName(kStoreId) + '/' +
                                      name.at(0) + '/' + name.at(8) + '/' + name.back() + '/' + name))
            << it.key().toStdString();
    }

    ASSERT_EQ(runHost({"register"}).exitCode, 0);
    const QString volumes = runHost({"list", "Morlux Tarvik"}).output.trimmed();
    ASSERT_EQ(volumes.count('\n'), 0) << volumes.toStdString();
    const QString hostFolder = "Morlux Tarvik/" + volumes.section('\t', 1) + "/data";
    QDir(folder).removeRecursively();
    const HostRun restored = runHost({"restore", hostFolder});
    EXPECT_EQ(restored.exitCode, 0) << restored.errors.toStdString();
    for (auto it = files.begin(); it != files.end(); ++it)
        EXPECT_EQ(readFileBytes(it.key()), it.value()) << it.key().toStdString();
}

// The pass checks the share before it reads the volume's changes: while the
// share is gone nothing is marked stored, and the change waits in the journal
// for the first pass after the share is back.
TEST_F(SmbRoundTrip, AShareThatIsGoneStoresNothingAndItsFilesWaitForIt)
{
    writeFileBytes(folder + "/first.txt", "stored while the share is there");
    QString error;
    ASSERT_TRUE(protectFolder(folder, &error)) << error.toStdString();
    pass();
    ASSERT_EQ(pendingRows(), 0);
    ASSERT_TRUE(server.stop());
    writeFileBytes(folder + "/second.txt", "the share is gone");
    pass();
    EXPECT_FALSE(latestByPath().contains(folder + "/second.txt")) << "nothing marked stored";
    ASSERT_TRUE(server.start());
    pass();
    EXPECT_TRUE(latestByPath().contains(folder + "/second.txt")) << "stored once the share is back";
    EXPECT_EQ(pendingRows(), 0);
}

// A member of the administrators group who is not root restores from the
// share. The store was set up while the administrators group was another one
// (the machine key and the secrets key were that group's): setting the group
// takes both keys along, so the member reads the NAS password and the data
// pass phrase; before that the member learns why nothing is restored.
TEST_F(SmbRoundTrip, AMemberOfTheAdministratorsGroupRestoresFromTheShare)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make the group and its member";
    AdministratorMember member;
    if (!member.made())
        GTEST_SKIP() << "groupadd/useradd failed; cannot make the administrators group's member";
    const UdevUuidLink link(volume);
    if (!link.present())
        GTEST_SKIP() << "cannot make /dev/disk/by-uuid/" << volume.uuid().toStdString();
    letMembersIn(root.path());
    writeFileBytes(folder + "/mine.txt", "the member's own file\n");
    ASSERT_TRUE(runCommand("chown", {"-R", QString::number(member.uid()) + ':' + QString::number(member.gid()), folder}));
    TestUser::letThrough(folder);
    QString error;
    ASSERT_TRUE(protectFolder(folder, &error)) << error.toStdString();
    pass();
    ASSERT_EQ(pendingRows(), 0);

    ASSERT_EQ(runHost({"register"}).exitCode, 0);  // installing is root's
    const HostRun listed = member.runHost({"list", "Morlux Tarvik"});
    const QString volumes = listed.output.trimmed();
    ASSERT_EQ(volumes.count('\n'), 0) << volumes.toStdString() << listed.errors.toStdString();
    const QString hostFolder = "Morlux Tarvik/" + volumes.section('\t', 1) + "/data";
    QFile::remove(folder + "/mine.txt");

    // The group only written into the registry: the keys are still the old
    // group's. The member may not write the program's log, and is told why
    // nothing came back all the same.
    const HostRun refused = member.runHost({"restore", hostFolder + "/mine.txt"});
    EXPECT_TRUE(refused.errors.contains("cannot read the machine key: run as root or as a member of " + member.group()))
        << refused.output.toStdString() << refused.errors.toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder + "/mine.txt"));

    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    ASSERT_EQ(runSettingsCommand({"set", "ADMIN_GROUP", member.group()}, outStream, errStream), 0)
        << err.toStdString();
    const HostRun restored = member.runHost({"restore", hostFolder + "/mine.txt"});
    EXPECT_EQ(restored.exitCode, 0) << restored.output.toStdString() << restored.errors.toStdString();
    EXPECT_EQ(readFileBytes(folder + "/mine.txt"), "the member's own file\n");
}
