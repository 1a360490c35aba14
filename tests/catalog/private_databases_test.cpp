// The databases and folders of the data folder tell every protected path:
// no other user may read them, not even for a moment while they are made.

#include "catalog/DbConnection.h"
#include "catalog/OptionsDatabase.h"
#include "catalog/PendingDatabase.h"
#include "catalog/SQLiteCatalog.h"
#include "foundation/AccessGrant.h"
#include "foundation/MorluxException.h"
#include "foundation/Registry.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/TemporaryAccounts.h"
#include "tests/support/TestUser.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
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

namespace {

QString aclOf(const QString& path)
{
    QString output;
    runCommand("getfacl", {"-p", "-c", path}, &output);
    return output;
}

// The process's log stays open in the machine root of the test that opened
// it, which may be gone by now: it is read through the descriptor.
QString logText()
{
    const QString path = ServiceLog::instance().openPath();
    for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::Files | QDir::System)) {
        const QString target = fd.symLinkTarget();
        if (target == path || target == path + " (deleted)")
            return QString::fromLocal8Bit(readFileBytes(fd.filePath()));
    }
    return QString::fromLocal8Bit(readFileBytes(path));
}

}  // namespace

// A member of the administrators group, who may make files in dbs/, leaves a
// second name of a root-only file where a database or a secret belongs (a
// hard link; fs.protected_hardlinks keeps a member from linking a file it
// cannot write, so root makes the link here as a machine without that setting
// would let the member). Root opens the databases and gives the secrets their
// rights as ever: the file keeps its rights, the member cannot read it, and
// the log tells why. A file the member owns there is not taken over either.
TEST_F(PrivateDatabases, RightsAreNeverChangedThroughASecondNameOrOnAMembersFile)
{
    const QString dbs = dbsDir();
    {
        DbConnection options;
        ASSERT_TRUE(openOptionsDbAt(options, dbs + "options.db3", false));
    }
    ASSERT_TRUE(aclOf(dbs).contains("group:" + accounts.group + ":rwx")) << aclOf(dbs).toStdString();
    ASSERT_TRUE(writeDataPassPhrase("the-pass-phrase"));
    QTemporaryDir elsewhere;
    const QString shadow = elsewhere.filePath("shadow");
    writeFileBytes(shadow, "root:secret-hash:0:0\n");
    ::chmod(native(shadow).constData(), 0600);
    const struct stat before = statOf(shadow);
    const QString aclBefore = aclOf(shadow);

    const QString pendingName = dbs + "pending.db3";
    const QString optionsName = dbs + "planted-options.db3";
    const QString secretName = secretsKeyFolder() + "/=planted";
    for (const QString& name : {pendingName, optionsName, secretName})
        ASSERT_EQ(::link(native(shadow).constData(), native(name).constData()), 0) << name.toStdString();
    const uid_t member = accounts.uidOf(accounts.member);
    const gid_t admins = accounts.groupId();
    const QString memberFile = dbs + "member.db3";
    const auto asMember = [&](const std::function<int()>& body) {
        return runInChild([&] {
            const gid_t groups[] = {admins};
            if (::setgroups(1, groups) != 0 || ::setresgid(admins, admins, admins) != 0 ||
                ::setresuid(member, member, member) != 0)
                return 120;
            return body();
        });
    };
    ASSERT_EQ(asMember([&] {
                  const int fd = ::open(native(memberFile).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                  return fd >= 0 && ::close(fd) == 0 ? 0 : 1;
              }),
              0);

    {
        DbConnection pending;
        openPendingDbAt(pending, pendingName);
        DbConnection options;
        openOptionsDbAt(options, optionsName, false);
    }
    secureSecrets();
    EXPECT_NE(restrictToAdministrators(memberFile), 0);
    EXPECT_NE(grantAccess(memberFile, accounts.group), 0);

    const struct stat after = statOf(shadow);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(aclOf(shadow).toStdString(), aclBefore.toStdString());
    // The database opens move a planted name aside rather than take it; every
    // name the file still has, moved or not, stays closed to the member.
    QStringList namesOfShadow;
    for (const QString& folder : {dbs, secretsKeyFolder() + "/"}) {
        for (const QString& entry : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            const struct stat named = statOf(folder + entry);
            if (named.st_ino == before.st_ino && named.st_dev == before.st_dev)
                namesOfShadow << folder + entry;
        }
    }
    EXPECT_EQ(namesOfShadow.size(), 3) << namesOfShadow.join(' ').toStdString();
    EXPECT_EQ(asMember([&] {
                  for (const QString& name : namesOfShadow) {
                      const int fd = ::open(native(name).constData(), O_RDONLY);
                      if (fd >= 0)
                          return 1;
                  }
                  return 0;
              }),
              0)
        << "the member read the root-only file through a planted name";
    const struct stat memberStat = statOf(memberFile);
    EXPECT_EQ(memberStat.st_mode & 07777, 0600u);
    EXPECT_EQ(memberStat.st_gid, admins);
    EXPECT_FALSE(aclOf(memberFile).contains("group:" + accounts.group)) << aclOf(memberFile).toStdString();
    const QString log = logText();
    for (const QString& name : {pendingName, optionsName})
        EXPECT_TRUE(log.contains(name + " was not made by root (4 links): moved aside as")) << log.toStdString();
    EXPECT_TRUE(log.contains("(The rights of " + secretsKeyFolder() +
                             " are left as they are: its value file =planted has 4 names (hard links)"))
        << log.toStdString();
    EXPECT_TRUE(log.contains("The rights of " + memberFile + " are left as they are: it is owned by user " +
                             QString::number(member)))
        << log.toStdString();
}

// dbs/ is writable by the administrators group (the options database's
// journal is made there). What a member puts at the names of root's
// databases before root first opens them (a database of the member's, a
// hot journal, a link to a file of root's elsewhere) is moved aside, never
// taken: root's databases are root's own files.
TEST_F(PrivateDatabases, WhatAMemberPutsAtTheNamesOfRootsDatabasesIsNeverTaken)
{
    const QString id = "0123456789abcdef0123456789abcdef";
    DbConnection options;
    ASSERT_TRUE(openOptionsDbAt(options, dbsDir() + nasOptionsDbFileName(id), false));
    options.close();
    ASSERT_TRUE(statOf(dbsDir()).st_mode & S_ISVTX);
    TestUser::letThrough(dbsDir() + "x");
    const QString catalogPath = dbsDir() + nasCatalogDbFileName(id);
    const QString pendingPath = dbsDir() + nasPendingDbFileName(id);
    const QString elsewhere = root.path("/elsewhere");
    writeFileBytes(elsewhere, "root's own file");
    ::chmod(native(elsewhere).constData(), 0600);
    // The member's database: a table of its own and a victim row.
    const QString plantedCopy = root.path("/planted.db3");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "planted");
        db.setDatabaseName(plantedCopy);
        ASSERT_TRUE(db.open());
        QSqlQuery(db).exec("CREATE TABLE planted_by_member (x)");
        db.close();
    }
    QSqlDatabase::removeDatabase("planted");
    const QByteArray plantedBytes = readFileBytes(plantedCopy);
    ASSERT_FALSE(plantedBytes.isEmpty());

    const uid_t member = accounts.uidOf(accounts.member);
    const gid_t admins = accounts.groupId();
    const gid_t nogroup = ::getgrnam("nogroup") ? ::getgrnam("nogroup")->gr_gid : 65534;
    auto asMember = [&](const std::function<int()>& body) {
        return runInChild([&] {
            if (::setgroups(1, &admins) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
                ::setresuid(member, member, member) != 0)
                return 124;
            return body();
        });
    };
    const int planted = asMember([&] {
        QFile catalog(catalogPath);
        QFile journal(catalogPath + "-journal");
        if (!catalog.open(QIODevice::WriteOnly) || catalog.write(plantedBytes) != plantedBytes.size() ||
            !journal.open(QIODevice::WriteOnly) || journal.write(QByteArray(4096, '\xd9')) != 4096)
            return 1;
        catalog.close();
        journal.close();
        ::chmod(native(catalogPath).constData(), 0666);
        return ::symlink(native(elsewhere).constData(), native(pendingPath).constData()) == 0 ? 0 : 2;
    });
    ASSERT_EQ(planted, 0) << "the member could not plant its files";

    SQLiteCatalog catalog(catalogPath);
    try {
        catalog.open();
    } catch (const MorluxException&) {
    }
    DbConnection pending;
    EXPECT_TRUE(openPendingDbAt(pending, pendingPath));
    pending.close();
    catalog.close();

    for (const QString& path : {catalogPath, catalogPath + "-journal", pendingPath}) {
        SCOPED_TRACE(path.toStdString());
        struct stat st {};
        ASSERT_EQ(::lstat(native(path).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "a link was taken";
        EXPECT_EQ(st.st_uid, 0u) << "root adopted the member's file";
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(st.st_gid, admins);
    }
    EXPECT_EQ(readFileBytes(elsewhere), "root's own file");
    EXPECT_EQ(statOf(elsewhere).st_gid, 0u);
    EXPECT_EQ(statOf(elsewhere).st_mode & 0777, 0600u);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
        db.setDatabaseName(catalogPath);
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        query.exec("SELECT count(*) FROM sqlite_master WHERE name='planted_by_member'");
        EXPECT_TRUE(query.next());
        EXPECT_EQ(query.value(0).toInt(), 0) << "root's catalog is the member's database";
        query.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase("check");
    // The member's files are kept aside for root to look at, and the member
    // can no longer write root's catalog.
    const QStringList aside = QDir(dbsDir()).entryList({"*.foreign-*"}, QDir::Files | QDir::System);
    EXPECT_EQ(aside.size(), 3) << aside.join(' ').toStdString();
    const QString log = logText();
    EXPECT_TRUE(log.contains("was not made by root (made by user " + QString::number(member) + "): moved aside as"))
        << log.toStdString();
    EXPECT_TRUE(log.contains("was not made by root (a link): moved aside as")) << log.toStdString();
    EXPECT_EQ(asMember([&] { return ::open(native(catalogPath).constData(), O_WRONLY | O_CLOEXEC) < 0 ? 0 : 1; }), 0);
}
