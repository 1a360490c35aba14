// The service installed and started before the setup ran: the data folder
// it makes, and one an earlier start made closed, let the members of the
// administrators group reach the catalog and the statistics, and a catalog
// they cannot reach is told as such, not as missing.

#include "foundation/state/EngineState.h"
#include "service/DemoSetup.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/restore/AdminMemberSupport.h"
#include "tests/restore/HostProcess.h"
#include "tests/restore/RestoreTestSupport.h"
#include "tests/support/RunningService.h"
#include "tests/support/WaitUntil.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace enginetest;

namespace {

constexpr int kLongWaitMs = 300000;

unsigned modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777u : 0u;
}

QStringList volumesListedBy(const AdministratorMember& member, HostRun* run)
{
    *run = member.runHost({"list", "Morlux Tarvik"});
    return run->output.split('\n', Qt::SkipEmptyParts);
}

}  // namespace

TEST(ServiceBeforeSetup, TheAdministratorsReachTheCatalogAndEveryStartOpensAClosedDataFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make the group and its member";
    TempMachineRoot root;
    TempUserConfig user;
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 64);
    SKIP_UNLESS_VOLUME(volume);
    AdministratorMember member;
    if (!member.made())
        GTEST_SKIP() << "groupadd/useradd failed; cannot make the administrators group's member";
    const UdevUuidLink link(volume);
    if (!link.present())
        GTEST_SKIP() << "cannot make /dev/disk/by-uuid/" << volume.uuid().toStdString();
    letMembersIn(root.path());
    const QString above = root.path("/var/lib/Morlux");
    const QString data = above + "/Tarvik";
    const QString folder = volume.mountPoint() + "/data";
    writeFileBytes(folder + "/mine.txt", "the member's file");
    QTemporaryDir storeDir;

    {
        RunningService service(MORLUX_SVC_PATH, root.path());
        ASSERT_TRUE(service.started());
        ASSERT_TRUE(testsupport::waitUntil([&] { return QFileInfo::exists(data + "/logs/MorluxSvc.log"); }, kLongWaitMs))
            << "the service wrote no log";
        // The setup, after the service made the data folder.
        QString error;
        ASSERT_TRUE(setUpLocalBackup(storeDir.path() + "/store", folder, &error)) << error.toStdString();
        const QString catalog = catalogDbPath();
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return QFileInfo::exists(catalog) && latestByPath().contains(folder + "/mine.txt"); }, kLongWaitMs))
            << "the service stored nothing";
        ASSERT_TRUE(testsupport::waitUntil([&] { return QFileInfo::exists(data + "/tarvik.stats"); }, kLongWaitMs));
    }
    ASSERT_EQ(runHost({"register"}).exitCode, 0);  // installing is root's

    HostRun listed;
    EXPECT_EQ(volumesListedBy(member, &listed).size(), 1) << listed.output.toStdString() << listed.errors.toStdString();
    EXPECT_EQ(modeOf(above), 0755u);
    EXPECT_EQ(modeOf(data), 0755u);
    StatusRecord record;
    EXPECT_EQ(member.runInChild([&] { return int(readStatsFile(data + "/tarvik.stats", record)); }),
              int(StatsReadResult::Read))
        << "the tray would tell an administrator that the status needs administrator rights";

    // Folders an earlier start made closed to the group: the catalog is told
    // as unreadable by this user, not as missing, nor as an empty list.
    ASSERT_EQ(::chmod(QFile::encodeName(above).constData(), 0750), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0750), 0);
    HostRun closed;
    EXPECT_TRUE(volumesListedBy(member, &closed).isEmpty());
    EXPECT_TRUE(closed.errors.contains("cannot be read as this user")) << closed.errors.toStdString();

    // The next start gives them the setup's rights again.
    {
        RunningService service(MORLUX_SVC_PATH, root.path());
        ASSERT_TRUE(service.started());
        EXPECT_TRUE(testsupport::waitUntil([&] { return modeOf(above) == 0755u && modeOf(data) == 0755u; },
                                           kLongWaitMs))
            << std::oct << modeOf(above) << " " << modeOf(data);
    }
    HostRun reopened;
    EXPECT_EQ(volumesListedBy(member, &reopened).size(), 1)
        << reopened.output.toStdString() << reopened.errors.toStdString();
}
