// Root's temporary copies and view options against a user's environment: a
// root browser that inherited a user's XDG_RUNTIME_DIR, XDG_CACHE_HOME,
// XDG_CONFIG_HOME or HOME (su without "-",
// sudo -E, and neither PKEXEC_UID nor SUDO_UID set) takes none of the user's
// folders, so the user cannot steer what root makes or deletes there. The
// user is a real unprivileged account made by the test.

#include "foundation/PathHelpers.h"
#include "restore_browser/TempCopies.h"
#include "restore_browser/ViewOptions.h"
#include "restore_browser/ViewerFolder.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/TestUser.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kLongWaitMs = 5 * 60 * 1000;

const char* const kVariables[] = {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "HOME",
                                  "TMPDIR",          "PKEXEC_UID",     "SUDO_UID"};

std::string native(const QString& path) { return QFile::encodeName(path).toStdString(); }

struct Owner {
    uid_t uid = 0;
    mode_t mode = 0;
};

Owner ownerOf(const QString& path)
{
    struct stat status {};
    if (::lstat(native(path).c_str(), &status) != 0)
        return {uid_t(-1), 0};
    return {status.st_uid, mode_t(status.st_mode & 07777)};
}

class RootTempCopies : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the rules are root's";
        SKIP_UNLESS_USER(user);
        ASSERT_TRUE(top.isValid());
        ASSERT_EQ(::chmod(native(top.path()).c_str(), 0755), 0);
        TestUser::letThrough(top.path() + "/x");
        for (const char* name : kVariables) {
            if (qEnvironmentVariableIsSet(name))
                saved[name] = qgetenv(name);
            qunsetenv(name);
        }
        // Root's own home, so that what root makes stays inside the test.
        rootHome = top.path() + "/root-home";
        ASSERT_TRUE(QDir().mkdir(rootHome));
        ASSERT_EQ(::chmod(native(rootHome).c_str(), 0700), 0);
        qputenv("HOME", QFile::encodeName(rootHome));
    }

    void TearDown() override
    {
        for (const char* name : kVariables) {
            if (saved.count(name))
                qputenv(name, saved[name]);
            else
                qunsetenv(name);
        }
    }

    // A folder of the user's in the test's folder (0700, theirs).
    QString usersFolder(const QString& name)
    {
        const QString path = top.path() + '/' + name;
        QDir().mkpath(path);
        EXPECT_EQ(::chown(native(path).c_str(), user.uid(), user.gid()), 0);
        EXPECT_EQ(::chmod(native(path).c_str(), 0700), 0);
        return path;
    }

    // What root's copies take now: the folder is root's alone, or none.
    void expectRootsOwnOrNone(const QString& folder, const QString& usersTop)
    {
        if (folder.isEmpty())
            return;
        EXPECT_FALSE(folder.startsWith(usersTop + '/')) << folder.toStdString();
        EXPECT_EQ(ownerOf(folder).uid, 0u) << folder.toStdString();
        EXPECT_EQ(ownerOf(folder).mode & 077, 0u) << folder.toStdString();
    }

    // What root owns below the user's folders, but for the given folders and
    // what is inside root's own folders.
    static QStringList rootsEntriesIn(const QString& folder, const QStringList& except)
    {
        QStringList found;
        QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (entries.hasNext()) {
            const QString path = entries.next();
            const Owner owner = ownerOf(path);
            if (except.contains(path))
                continue;
            if (owner.uid == 0 && !QFileInfo(path).isSymLink())
                found << path;
            else if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
                found << rootsEntriesIn(path, except);
        }
        return found;
    }

    TestUser user;
    TempMachineRoot machine;
    QTemporaryDir top;
    QString rootHome;
    std::map<std::string, QByteArray> saved;
};

// The user's deletion list is a FIFO, so the user knows when root reads it:
// the list then names adv-victim, and the folder is swapped with a link to
// a root's folder (renameat2 RENAME_EXCHANGE) before root removes the name.
TEST_F(RootTempCopies, ASwappedRuntimeFolderDoesNotSteerRootsDeletions)
{
    const QString runtime = usersFolder("run");
    const QString victims = top.path() + "/etc";
    ASSERT_TRUE(QDir().mkdir(victims));
    writeFileBytes(victims + "/adv-victim", "root's");
    const QString copies = runtime + "/morlux-tarvik";
    const QString list = copies + "/pending-deletions";
    const QString stop = top.path() + "/stop";

    // The child forked from a second thread makes no allocation: all is ready.
    const std::string copiesName = native(copies), listName = native(list), stopName = native(stop);
    const std::string victimsName = native(victims), swapName = native(runtime + "/swap");
    const std::string line = native(copies + "/adv-victim\n");
    int attack = -1;
    std::thread attacker([&] {
        attack = user.run([&] {
            if (::mkdir(copiesName.c_str(), 0700) != 0 || ::mkfifo(listName.c_str(), 0600) != 0 ||
                ::symlink(victimsName.c_str(), swapName.c_str()) != 0)
                return 2;
            int fifo = -1;
            for (int waited = 0; fifo < 0; waited += 20) {
                if (::access(stopName.c_str(), F_OK) == 0)
                    return 3;
                if (waited > kLongWaitMs)
                    return 4;
                fifo = ::open(listName.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fifo < 0)
                    ::usleep(20000);
            }
            const bool swapped =
                ::write(fifo, line.data(), line.size()) == ssize_t(line.size()) &&
                ::renameat2(AT_FDCWD, copiesName.c_str(), AT_FDCWD, swapName.c_str(), RENAME_EXCHANGE) == 0;
            ::close(fifo);
            return swapped ? 0 : 5;
        });
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return QFileInfo(list).exists(); }, kLongWaitMs));

    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    const QString folder = internetCacheFolder();
    const ViewerFolder opened = ViewerFolder::forUser(viewerUser());
    const QString copy = temporaryCopyPath("a.txt");
    writeFileBytes(stop, "");
    attacker.join();

    EXPECT_EQ(readFileBytes(victims + "/adv-victim"), "root's") << "the user's list steered root (" << attack << ")";
    EXPECT_EQ(attack, 3) << "root never read the user's list";
    expectRootsOwnOrNone(folder, runtime);
    expectRootsOwnOrNone(opened.path(), runtime);
    EXPECT_FALSE(copy.startsWith(runtime + '/')) << copy.toStdString();
}

// Every variable naming a user's folder, or a folder on a path the user can
// change, is passed over; a folder of root's own is still taken.
TEST_F(RootTempCopies, RootPassesOverEveryFolderAUserNames)
{
    const QString home = usersFolder("home");
    const QString insideUsers = home + "/made-by-root";
    ASSERT_TRUE(QDir().mkdir(insideUsers));
    ASSERT_EQ(::chmod(native(insideUsers).c_str(), 0700), 0);
    const QString link = home + "/link";
    ASSERT_EQ(::symlink(native(rootHome).c_str(), native(link).c_str()), 0);
    struct Case {
        const char* what;
        const char* variable;
        QString value;
    };
    const Case cases[] = {
        {"a user's runtime folder", "XDG_RUNTIME_DIR", usersFolder("run")},
        {"a user's cache folder", "XDG_CACHE_HOME", usersFolder("cache")},
        {"a user's home", "HOME", home},
        {"a user's config folder", "XDG_CONFIG_HOME", usersFolder("config")},
        {"root's folder inside a user's", "XDG_RUNTIME_DIR", insideUsers},
        {"a user's link to root's folder", "XDG_CACHE_HOME", link},
        {"a missing folder inside a user's", "XDG_CACHE_HOME", home + "/missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qputenv(c.variable, QFile::encodeName(c.value));
        const QString folder = internetCacheFolder();
        expectRootsOwnOrNone(folder, c.value);
        writeShowHidden(true);
        EXPECT_TRUE(readShowHidden()) << "root's view options are kept in a folder of root's";
        writeShowHidden(false);
        const QStringList made = rootsEntriesIn(top.path(), {rootHome, insideUsers});
        EXPECT_TRUE(made.isEmpty()) << "root made " << made.join(' ').toStdString();
        qunsetenv(c.variable);
        qputenv("HOME", QFile::encodeName(rootHome));
    }

    const QString rootsRuntime = top.path() + "/root-run";
    ASSERT_TRUE(QDir().mkdir(rootsRuntime));
    ASSERT_EQ(::chmod(native(rootsRuntime).c_str(), 0700), 0);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(rootsRuntime));
    EXPECT_EQ(internetCacheFolder(), rootsRuntime + "/morlux-tarvik") << "root's own runtime folder is taken";
}

}  // namespace
