// Which folders a root program takes from its environment: only those no
// one but root can change, reached from "/" without a link.

#include "platform/EnvironmentFolders.h"
#include "tests/support/TestUser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string native(const QString& path) { return QFile::encodeName(path).toStdString(); }

TEST(EnvironmentFolders, RootTakesOnlyFoldersNobodyElseCanChange)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the rules are root's";
    TestUser user;
    SKIP_UNLESS_USER(user);
    QTemporaryDir top;  // in the sticky /tmp, root's, 0700
    const QString t = top.path();
    auto folder = [&](const QString& name, mode_t mode, uid_t owner) {
        QDir().mkpath(t + '/' + name);
        ::chmod(native(t + '/' + name).c_str(), mode);
        ::chown(native(t + '/' + name).c_str(), owner, owner == 0 ? 0 : user.gid());
    };
    folder("own", 0700, 0);
    folder("own/inner", 0755, 0);
    folder("shared", 0777, 0);
    folder("shared/inner", 0700, 0);
    folder("sticky", 01777, 0);
    folder("sticky/inner", 0700, 0);
    folder("group", 0770, 0);
    folder("users", 0755, user.uid());
    folder("users/roots", 0700, 0);
    ASSERT_EQ(::symlink(native(t + "/own").c_str(), native(t + "/link").c_str()), 0);

    struct Case {
        QString path;
        bool taken;
    };
    const Case cases[] = {
        {t + "/own", true},
        {t + "/own/inner/", true},
        {t + "/own//./inner", true},
        {t + "/own/missing/deeper", true},       // only root can make it
        {t + "/sticky/inner", true},             // a sticky folder keeps names to their owners
        {t + "/sticky", false},                  // but is not root's alone
        {t + "/sticky/missing", false},          // anybody could make it first
        {t + "/shared/inner", false},            // anybody can swap inner
        {t + "/group", false},
        {t + "/users", false},
        {t + "/users/roots", false},             // the user can swap roots
        {t + "/link", false},
        {t + "/link/inner", false},
        {t + "/own/inner/../inner", false},
        {QStringLiteral("relative/folder"), false},
        {QStringLiteral("/proc/self/cwd"), false},
        {QStringLiteral("/dev/fd/0"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        ASSERT_EQ(::setenv("MORLUX_TEST_FOLDER", native(c.path).c_str(), 1), 0);
        EXPECT_EQ(platform::environmentFolder("MORLUX_TEST_FOLDER"), c.taken ? native(c.path) : std::string());
        const bool exists = QFileInfo::exists(c.path) && !c.path.contains("missing");
        EXPECT_EQ(platform::openRootsOwnFolder(native(c.path)).valid(), c.taken && exists);
    }
    ::unsetenv("MORLUX_TEST_FOLDER");

    // A user takes what the variable says, as ever.
    EXPECT_EQ(user.run([] {
        ::setenv("MORLUX_TEST_FOLDER", "relative/folder", 1);
        return platform::environmentFolder("MORLUX_TEST_FOLDER") == "relative/folder" ? 0 : 1;
    }),
              0);
}

}  // namespace
