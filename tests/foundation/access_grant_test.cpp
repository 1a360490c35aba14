/*
 * Checks how write access to files and folders is given to an administrators group, and who counts
 * as a member. The tests work in a temporary machine root or on a loop volume, call the grant
 * functions, and then judge the result from outside through getfacl, stat and child processes that
 * have dropped to an ordinary user. The group comes from a registry setting, with a default when
 * none is written. Tests that need root, a certain group or a mountable volume skip themselves
 * where it is missing.
 */
#include "foundation/AccessGrant.h"
#include "foundation/Administrators.h"
#include "foundation/Registry.h"
#include "foundation/Settings.h"
#include "platform/UnixGroups.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TempMachineRoot.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Follows links and gives an all-zero struct when the path cannot be read, so a missing file shows
// as mode 0 and owner 0.
struct stat statOf(const QString& path)
{
    struct stat st {};
    ::stat(path.toLocal8Bit().constData(), &st);
    return st;
}

QString aclOf(const QString& path)
{
    QString output;
    runCommand("getfacl", {"-p", "-c", path}, &output);
    return output;
}

// A child running as nobody, with the given supplementary groups.
int runAsNobodyIn(const std::vector<gid_t>& groups, const std::function<int()>& body)
{
    return runInChild([&] {
        // The order matters: groups and group ids go first, because once the user id is given up
        // the process may no longer change them. 124 marks a failed drop and differs from the
        // codes the bodies return.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(kNobodyId, kNobodyId, kNobodyId) != 0 ||
            ::setresuid(kNobodyId, kNobodyId, kNobodyId) != 0)
            return 124;
        return body();
    });
}

bool canOpenForWriting(const QString& path)
{
    // Without O_CREAT and O_TRUNC the probe neither makes a missing file nor empties an existing
    // one.
    const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_APPEND);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

}  // namespace

TEST(AccessGrant, AdministratorsMayWriteTheOptionsDatabaseButNotRemoveRootsFiles)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own the files and to act as other users";
    const auto admins = platform::groupIdOf(settings::kDefaultAdministratorsGroup);
    if (!admins)
        GTEST_SKIP() << "no group named " << settings::kDefaultAdministratorsGroup << " on this machine";
    TempMachineRoot root;
    ::chmod(root.path().toLocal8Bit().constData(), 0755);
    const QString dbs = dbsDir();
    const QString database = dbs + "options.db3";
    writeFileBytes(database, "data");
    ::chmod(database.toLocal8Bit().constData(), 0644);

    // An empty path and an unknown group are refused with the same code, before any right is
    // changed on the real database.
    EXPECT_EQ(grantAccess("", "sudo"), 87);
    EXPECT_EQ(grantAccess(database, "no-such-group-here"), 87);
    // Given only the file, the call also opens the folder around it, as the next two checks show.
    ASSERT_EQ(grantUsersModify(database), 0);
    EXPECT_TRUE(aclOf(database).contains("group:sudo:rw-")) << aclOf(database).toStdString();
    EXPECT_TRUE(aclOf(dbs).contains("group:sudo:rwx")) << aclOf(dbs).toStdString();
    // Group write on the folder alone would let members delete any file in it. The sticky bit
    // limits that to files they own.
    EXPECT_TRUE(statOf(dbs).st_mode & S_ISVTX);
    EXPECT_EQ(statOf(database).st_uid, 0u);
    ASSERT_EQ(grantUsersModify(database), 0);  // a second grant changes nothing
    EXPECT_EQ(aclOf(database).count("group:sudo:"), 1);

    // Each failing step returns its own number, so the value compared below tells which one went
    // wrong.
    const int member = runAsNobodyIn({*admins}, [&] {
        if (!canOpenForWriting(database))
            return 10;
        // SQLite puts its rollback journal beside the database, so writing the database takes the
        // right to create files in the folder too.
        const int journal = ::open((dbs + "options.db3-journal").toLocal8Bit().constData(), O_CREAT | O_WRONLY, 0644);
        if (journal < 0)
            return 11;
        ::close(journal);
        if (::unlink(database.toLocal8Bit().constData()) == 0)
            return 12;
        // The journal belongs to the child that made it, so the sticky bit lets it go, unlike the
        // database, which is still root's.
        if (::unlink((dbs + "options.db3-journal").toLocal8Bit().constData()) != 0)
            return 13;
        return 0;
    });
    EXPECT_EQ(member, 0);
    // With no extra group only the rights of others apply, and 0644 gives them no writing.
    const int stranger = runAsNobodyIn({}, [&] { return canOpenForWriting(database) ? 10 : 0; });
    EXPECT_EQ(stranger, 0);

    // The group is a setting.
    RegistryKey key;
    ASSERT_EQ(key.create(), 0);
    key.writeText("ADMIN_GROUP", "nogroup");
    if (platform::groupIdOf("nogroup")) {
        ASSERT_EQ(grantUsersModify(database), 0);
        EXPECT_TRUE(aclOf(database).contains("group:nogroup:rw-"));
    }
}

TEST(AccessGrant, WithoutAclsTheFileGroupIsUsed)
{
    LoopVolume volume(LoopVolume::Type::Btrfs, "5e771a90-0c1d-4e2f-8a3b-4c5d6e7f8011");
    SKIP_UNLESS_VOLUME(volume);
    const auto admins = platform::groupIdOf("sudo");
    if (!admins)
        GTEST_SKIP() << "no group named sudo on this machine";
    // With ACLs switched off by the mount, the grant has only the owning group and the mode bits
    // to work with.
    ASSERT_TRUE(runCommand("mount", {"-o", "remount,noacl", volume.mountPoint()}));
    const QString folder = volume.mountPoint() + "/dbs";
    QDir().mkpath(folder);
    const QString file = folder + "/options.db3";
    writeFileBytes(file, "x");
    ::chmod(file.toLocal8Bit().constData(), 0644);
    ::chmod(folder.toLocal8Bit().constData(), 0755);

    ASSERT_EQ(grantAccess(file, "sudo"), 0);
    ASSERT_EQ(grantAccess(folder, "sudo"), 0);
    EXPECT_EQ(statOf(file).st_gid, *admins);
    // Group write is added to the mode set above: 0644 becomes 0664. The folder also gains the
    // sticky bit, so 0755 becomes 01775.
    EXPECT_EQ(statOf(file).st_mode & 07777, 0664u);
    EXPECT_EQ(statOf(folder).st_gid, *admins);
    EXPECT_EQ(statOf(folder).st_mode & 07777, mode_t(01775));
}

TEST(Administrators, RootAndMembersOfTheSettingsGroup)
{
    TempMachineRoot root;
    EXPECT_TRUE(isAdministrator(0, 0, {}));
    const auto sudo = platform::groupIdOf("sudo");
    const auto nogroup = platform::groupIdOf("nogroup");
    if (!sudo || !nogroup)
        GTEST_SKIP() << "needs the groups sudo and nogroup";
    // Membership counts through the primary group here and through the list of further groups in
    // the next line.
    EXPECT_TRUE(isAdministrator(1000, *sudo, {}));
    EXPECT_TRUE(isAdministrator(1000, 1000, {1000, *sudo}));
    EXPECT_FALSE(isAdministrator(1000, 1000, {1000, *nogroup}));
    RegistryKey key;
    ASSERT_EQ(key.create(), 0);
    key.writeText("ADMIN_GROUP", "nogroup");
    // The setting replaces the default group and does not add to it: sudo no longer counts.
    EXPECT_FALSE(isAdministrator(1000, 1000, {1000, *sudo}));
    EXPECT_TRUE(isAdministrator(1000, 1000, {1000, *nogroup}));
    key.writeText("ADMIN_GROUP", "no-such-group-here");
    // A group that does not exist matches nobody, and there is no falling back to sudo.
    EXPECT_FALSE(isAdministrator(1000, *sudo, {*sudo}));
    if (::geteuid() == 0) {
        EXPECT_TRUE(isUserAdmin());
    }
}

// A link left where the service widens or narrows rights (in a data folder
// that a user once could write) changes nothing where it leads.
TEST(AccessGrant, RightsAreNeverChangedThroughALink)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own the files";
    if (!platform::groupIdOf("sudo"))
        GTEST_SKIP() << "no group named sudo on this machine";
    TempMachineRoot root;
    QTemporaryDir elsewhere;
    const QString secret = elsewhere.filePath("secret");
    const QString secretFolder = elsewhere.filePath("private");
    writeFileBytes(secret, "root only\n");
    ::chmod(secret.toLocal8Bit().constData(), 0600);
    ASSERT_TRUE(QDir().mkdir(secretFolder));
    ::chmod(secretFolder.toLocal8Bit().constData(), 0700);
    const QString dbs = dbsDir();
    const QString fileLink = dbs + "options.db3";
    const QString folderLink = dbs + "linked";
    ASSERT_TRUE(QFile::link(secret, fileLink));
    ASSERT_TRUE(QFile::link(secretFolder, folderLink));

    // A refusal alone is not enough: the target's ACL, mode and group are read afterwards to show
    // that nothing was changed before the error.
    EXPECT_NE(grantUsersModify(fileLink), 0);
    EXPECT_NE(grantAccess(fileLink, "sudo"), 0);
    EXPECT_NE(grantAccess(folderLink, "sudo"), 0);
    EXPECT_NE(restrictToAdministrators(fileLink), 0);
    EXPECT_NE(makeAdministratorsFolder(folderLink), 0);

    EXPECT_FALSE(aclOf(secret).contains("group:sudo")) << aclOf(secret).toStdString();
    EXPECT_FALSE(aclOf(secretFolder).contains("group:sudo")) << aclOf(secretFolder).toStdString();
    EXPECT_EQ(statOf(secret).st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(secret).st_gid, 0u);
    EXPECT_EQ(statOf(secretFolder).st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(secretFolder).st_gid, 0u);
    // The grant still reaches the real file and its folder.
    QFile::remove(fileLink);
    // The link was removed first, since writing through it would have landed in the secret file.
    writeFileBytes(fileLink, "data");
    EXPECT_EQ(grantUsersModify(fileLink), 0);
    EXPECT_TRUE(aclOf(fileLink).contains("group:sudo:rw-")) << aclOf(fileLink).toStdString();
}
