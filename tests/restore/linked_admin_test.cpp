// A user who is an administrator through the group database counts as one
// even when the browser's process has dropped its supplementary groups.

#include "foundation/Administrators.h"
#include "foundation/Registry.h"
#include "restore_browser/NseAdmin.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/TemporaryAccounts.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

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
    ASSERT_TRUE(runProgram("chmod", {"-R", "a+rX", root.path()}));

    EXPECT_EQ(checkAs(accounts.member), 1);
    EXPECT_EQ(checkAs(accounts.other), 0);
}
