// The databases and folders of the data folder tell every protected path:
// no other user may read them, not even for a moment while they are made.

#include "catalog/DbConnection.h"
#include "catalog/OptionsDatabase.h"
#include "catalog/PendingDatabase.h"
#include "catalog/SQLiteCatalog.h"
#include "foundation/MorluxException.h"
#include "foundation/Registry.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/TemporaryAccounts.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kRounds = 15;

QByteArray native(const QString& path) { return QFile::encodeName(path); }

struct stat statOf(const QString& path)
{
    struct stat st {};
    ::stat(native(path).constData(), &st);
    return st;
}

class PrivateDatabases : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to make a user and to run as it";
        if (!accounts.made())
            GTEST_SKIP() << "groupadd/useradd failed; cannot make test accounts";
        RegistryKey key;
        ASSERT_EQ(key.create(), 0);
        ASSERT_EQ(key.writeText("ADMIN_GROUP", accounts.group), 0);
        ASSERT_TRUE(writeStoreId("0123456789abcdef0123456789abcdef"));
        ::chmod(native(root.path()).constData(), 0755);
    }

    TempMachineRoot root;
    TemporaryAccounts accounts;
};

}  // namespace

// The other user opens every name of the databases being made, as fast as it
// can, the whole time they are made, in a folder it may walk: it never gets
// one open.
TEST_F(PrivateDatabases, NoMomentOfCreationLetsAnotherUserOpenThem)
{
    const QString folder = root.path("/open");
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(native(folder).constData(), 0755);
    QFile control(folder + "/control");
    ASSERT_TRUE(control.open(QIODevice::WriteOnly));
    control.close();
    ::chmod(native(control.fileName()).constData(), 0644);
    const QString done = folder + "/done";
    std::vector<QByteArray> names;
    for (int i = 0; i < kRounds; ++i) {
        for (const char* kind : {"catalog", "pending", "options"})
            names.push_back(native(QStringLiteral("%1/%2%3.db3").arg(folder, kind).arg(i)));
    }
    const uid_t other = accounts.uidOf(accounts.other);
    const gid_t nogroup = ::getgrnam("nogroup") ? ::getgrnam("nogroup")->gr_gid : 65534;

    // The reader runs in a child of its own; this process makes the files
    // meanwhile (no thread, so the sanitizers' fork rules hold).
    const int reader = startInChild([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(other) != 0)
            return 20;
        if (::access(native(control.fileName()).constData(), R_OK) != 0)
            return 21;  // the reader could not even read a shared file
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int64_t attempts = 0;
        while (::access(native(done).constData(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
            for (const QByteArray& name : names) {
                ++attempts;
                const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0)
                    return 1;
            }
        }
        return attempts > 0 ? 0 : 22;
    });
    ASSERT_GT(reader, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader is running by then
    for (int i = 0; i < kRounds; ++i) {
        SQLiteCatalog catalog(QStringLiteral("%1/catalog%2.db3").arg(folder).arg(i));
        try {
            catalog.open();
        } catch (const MorluxException&) {
        }
        DbConnection pending;
        openPendingDbAt(pending, QStringLiteral("%1/pending%2.db3").arg(folder).arg(i));
        DbConnection options;
        openOptionsDbAt(options, QStringLiteral("%1/options%2.db3").arg(folder).arg(i), false);
    }
    QFile(done).open(QIODevice::WriteOnly);
    const int result = waitForChild(reader);
    EXPECT_EQ(result, 0) << "1: the other user opened a database while it was made";
    const gid_t admins = accounts.groupId();
    for (const QByteArray& name : names) {
        const struct stat st = statOf(QFile::decodeName(name));
        EXPECT_EQ(st.st_mode & 0007, 0u) << name.constData();
        EXPECT_EQ(st.st_gid, admins) << name.constData();
        EXPECT_TRUE(st.st_mode & S_IRGRP) << name.constData();
    }
}

// The data folder's dbs/ and logs/ are 0750 with the administrators group;
// the statistics file is 0640 with that group.
TEST_F(PrivateDatabases, DataFolderPrivateFoldersAndStatistics)
{
    const gid_t admins = accounts.groupId();
    for (const QString& folder : {dbsDir(), logFolder()}) {
        const struct stat st = statOf(folder);
        EXPECT_EQ(st.st_mode & 0777, 0750u) << folder.toStdString();
        EXPECT_EQ(st.st_gid, admins) << folder.toStdString();
    }
    // A folder left open by an older version is closed to others.
    ::chmod(native(dbsDir()).constData(), 0755);
    dbsDir();
    EXPECT_EQ(statOf(dbsDir()).st_mode & 0777, 0750u);

    engineState().saveStats();
    const struct stat stats = statOf(statsFilePath());
    EXPECT_EQ(stats.st_mode & 0777, 0640u);
    EXPECT_EQ(stats.st_gid, admins);
}
