// A root program starts a desktop program as the desktop's user: the child
// runs with that user's identity and home, detached from the starter.

#include "platform/UserProgramStart.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/WaitUntil.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(UserProgramStart, TheProgramRunsAsTheUserGiven)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a program as the user nobody";
    QTemporaryDir dir;
    ::chmod(dir.path().toLocal8Bit().constData(), 0777);
    const std::string out = (dir.path() + "/who").toStdString();
    ASSERT_TRUE(platform::startDetachedAsUser(
        kNobodyId, "/bin/sh", {"-c", "echo \"$(id -u) $(id -G) $HOME $USER\" > " + out + ".part && mv " + out + ".part " + out}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return QFileInfo::exists(QString::fromStdString(out)); }, testsupport::kEventLimitMs));
    const passwd* nobody = ::getpwuid(kNobodyId);
    ASSERT_NE(nobody, nullptr);
    const QString said = QString::fromLatin1(readFileBytes(QString::fromStdString(out))).trimmed();
    EXPECT_TRUE(said.startsWith(QString::number(kNobodyId) + ' ')) << said.toStdString();
    EXPECT_FALSE(said.split(' ').contains("0")) << "root's group stayed: " << said.toStdString();
    EXPECT_TRUE(said.endsWith(QString::fromLatin1(nobody->pw_dir) + ' ' + nobody->pw_name)) << said.toStdString();

    EXPECT_FALSE(platform::startDetachedAsUser(kNobodyId, "/nonexistent/program", {}))
        << "a program that cannot start is reported";
}
