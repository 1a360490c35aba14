// A user who is an administrator through the group database counts as one
// even when the browser's process has dropped its supplementary groups.

#include "foundation/Administrators.h"
#include "foundation/Registry.h"
#include "restore_browser/NseAdmin.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TempMachineRoot.h"

#include <QProcess>
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A group and two users made for the test (one a member, one not), removed
// at the end.
class TemporaryAccounts {
public:
    TemporaryAccounts()
    {
        const QString tag = QString::number(::getpid());
        group = "mxadm" + tag;
        member = "mxmem" + tag;
        other = "mxoth" + tag;
        made_ = run("groupadd", {group}) &&
                run("useradd", {"-M", "-N", "-g", "nogroup", "-G", group, "-s", "/usr/sbin/nologin", member}) &&
                run("useradd", {"-M", "-N", "-g", "nogroup", "-s", "/usr/sbin/nologin", other});
    }
    ~TemporaryAccounts()
    {
        run("userdel", {member});
        run("userdel", {other});
        run("groupdel", {group});
    }
    bool made() const { return made_; }

    QString group, member, other;

private:
    bool made_ = false;
};

// Runs the browser's check in a child that keeps only the user's uid and
// primary group, as a process started with a filtered token does.
int checkAs(const QString& user)
{
    const passwd* entry = ::getpwnam(user.toLocal8Bit().constData());
    if (!entry)
        return -3;
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    return runInChild([uid, gid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            return 20;
        // The process itself holds no administrator group now.
        if (isUserAdmin())
            return 21;
        return browserUserIsAdmin() ? 1 : 0;
    });
}

}  // namespace

TEST(LinkedTokenAdministrator, GroupDatabaseMembershipCountsAfterTheGroupsWereDropped)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make users and drop to them";
    TempMachineRoot root;
    TemporaryAccounts accounts;
    if (!accounts.made())
        GTEST_SKIP() << "groupadd/useradd failed; cannot make test accounts";
    RegistryKey key;
    ASSERT_EQ(key.create(), 0);
    key.writeText("ADMIN_GROUP", accounts.group);
    // The child, no longer root, reads the setting.
    ASSERT_TRUE(run("chmod", {"-R", "a+rX", root.path()}));

    EXPECT_EQ(checkAs(accounts.member), 1);
    EXPECT_EQ(checkAs(accounts.other), 0);
}
