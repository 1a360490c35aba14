// The whole road through an S3 bucket: the service's backup pass protects a
// folder on a loop-mounted ext4 volume into a bucket on s3rver (loopback),
// and the command-line host restores it, byte for byte, from there.

#include "foundation/DataFolder.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "service/BackupEngine.h"
#include "service/CmdServer.h"
#include "storage/AccountKey.h"
#include "storage/S3Store.h"
#include "storage/StoreListener.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/restore/AdminMemberSupport.h"
#include "tests/restore/HostProcess.h"
#include "tests/restore/RestoreTestSupport.h"
#include "tests/support/FaultProxy.h"
#include "tests/support/S3rverProcess.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <set>

using namespace enginetest;

namespace {


// Compares two maps of path to bytes. The key lists are compared first, because value() gives an
// empty array for a missing path, and a lost file that was empty would otherwise pass the loop.
// The bytes go through EXPECT_TRUE with == rather than EXPECT_EQ, so a mismatch in a file of
// megabytes prints its name and not its content.
void expectSameFiles(const QMap<QString, QByteArray>& restored, const QMap<QString, QByteArray>& originals)
{
    EXPECT_EQ(restored.keys(), originals.keys());
    for (auto it = originals.begin(); it != originals.end(); ++it)
        EXPECT_TRUE(restored.value(it.key()) == it.value()) << it.key().toStdString() << " differs";
}

TEST(S3RoundTrip, ServiceBacksAFolderUpIntoABucketAndTheHostRestoresIt)
{
    TempMachineRoot root;
    TempUserConfig user;
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 96);
    SKIP_UNLESS_VOLUME(volume);
    S3rverProcess server;
    if (!server.available())
        GTEST_SKIP() << server.whyNot().toStdString();
    // The engine state is shared by the whole process, so both flags are put in a known position
    // before the engine runs, whatever ran before.
    engineState().stop = false;
    engineState().pause = false;

    const QString folder = volume.mountPoint() + "/data";
    // Same size and same seed as copy-of-top.txt below: two paths with one content, which the
    // object count further down relies on.
    writeFileBytes(folder + "/top.txt", compressibleBytes(30000, 1));
    writeFileBytes(folder + "/sub/random.bin", randomBytes(3 * 1024 * 1024 + 5, 2));
    writeFileBytes(folder + "/sub/deep/small.txt", "x");
    writeFileBytes(folder + "/copy-of-top.txt", compressibleBytes(30000, 1));
    // Size and seed both change with i, so these 20 files differ from one another. With the four
    // above that makes 24 files and 23 distinct contents.
    for (int i = 0; i < 20; ++i)
        writeFileBytes(QString("%1/many/f%2.txt").arg(folder).arg(i), compressibleBytes(5000 + i, 10 + i));
    // Taken before the backup and the later deletion, as the reference for both restores. The keys
    // are full paths, so a restore to another place fails the comparison too.
    const QMap<QString, QByteArray> originals = filesBelow(folder);

    StoreSettings settings;
    settings.s3User = S3rverProcess::kAccessKeyId;
    settings.s3Secret = S3rverProcess::kSecretKey;
    settings.s3Host = server.hostSetting();
    QString error;
    ASSERT_TRUE(setUpS3Backup(settings, folder, &error)) << error.toStdString();

    CmdServer commands;
    commands.start();
    BackupEngine engine;
    engine.backupPass(1);
    // Work handed to the global thread pool may outlast the call to backupPass, so the pool is
    // drained before the pending rows are counted.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(pendingRows(), 0) << "files were left unstored";

    // Every distinct content is one object in the store's bucket, none other.
    std::set<QByteArray> contents;
    // The set folds equal MD5 texts together: top.txt and its copy leave one entry, so 24 files
    // give 23. The same text serves as the object's key when the bucket's listing is compared
    // below.
    for (const Version& version : versions())
        contents.insert(version.md5.toLatin1());
    EXPECT_EQ(contents.size(), originals.size() - 1) << "two files share one content";
    S3Store bucket(S3rverProcess::kAccessKeyId, S3rverProcess::kSecretKey, (readStoreId() + ".tarvik").toLatin1(),
                   *S3Endpoint::parse(server.hostSetting()));
    // Beside them only the pass's copies of the catalog and options
    // databases, which the store information names.
    const StoreInfo info = bucket.readStoreInfo(currentAccountKey());
    // Added after the count above, which is about file contents alone. From here on the set is the
    // full list of keys the bucket may hold.
    contents.insert(info.catalogToken.toLatin1());
    contents.insert(info.optionsToken.toLatin1());
    KeyCollector stored;
    ASSERT_TRUE(bucket.listObjects(&stored));
    // Equality of the two sets fails both ways: on an object that is missing and on one left over
    // that nothing names.
    EXPECT_EQ(stored.keys, contents);

    ASSERT_EQ(runHost({"register"}).exitCode, 0);
    // The host prints one line for each volume, with fields parted by tabs. The check for exactly
    // one line also guards the call to first() below, which must not run on an empty list.
    const QStringList volumes = runHost({"list", "Morlux Tarvik"}).output.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(volumes.size(), 1) << volumes.join('|').toStdString();
    // section('\t', 1) takes all from the second field on, so a line "A<tab>B" gives the path
    // "Morlux Tarvik/B/data".
    const QString hostFolder = "Morlux Tarvik/" + volumes.first().section('\t', 1) + "/data";

    // With the folder gone, whatever filesBelow finds afterwards was written by the restore.
    QDir(folder).removeRecursively();
    const HostRun restored = runHost({"restore", hostFolder}, 120000);
    EXPECT_EQ(restored.exitCode, 0) << restored.errors.toStdString();
    expectSameFiles(filesBelow(folder), originals);

    // A single file the same way.
    QFile::remove(folder + "/top.txt");
    const HostRun single = runHost({"restore", hostFolder + "/top.txt"});
    EXPECT_EQ(single.exitCode, 0) << single.errors.toStdString();
    EXPECT_EQ(readFileBytes(folder + "/top.txt"), originals.value(folder + "/top.txt"));

    // The stop flag is raised before the command server is stopped and lowered again afterwards,
    // since a later test in this process would otherwise start with it set.
    engineState().stop = true;
    commands.stop();
    engineState().stop = false;
}

// A server that answers one object's downloads with errors for two seconds,
// as a second server of a group may while it recovers: the restore waits
// it out and every file comes back whole.
TEST(S3RoundTrip, ARestoreOutlastsSecondsOfServerErrorsOnOneObject)
{
    TempMachineRoot root;
    TempUserConfig user;
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 64);
    SKIP_UNLESS_VOLUME(volume);
    S3rverProcess server;
    if (!server.available())
        GTEST_SKIP() << server.whyNot().toStdString();
    // Needs the running server's port. The proxy stands in front of that server, and because the
    // store settings below name the proxy as host, backup and restore both pass through it.
    FaultProxy proxy(server.port());
    ASSERT_GT(proxy.port(), 0);
    engineState().stop = false;
    engineState().pause = false;

    const QString folder = volume.mountPoint() + "/data";
    writeFileBytes(folder + "/flaky.bin", randomBytes(2 * 1024 * 1024 + 3, 41));
    for (int i = 0; i < 12; ++i)
        writeFileBytes(QString("%1/others/f%2.txt").arg(folder).arg(i), compressibleBytes(4000 + i, 50 + i));
    const QMap<QString, QByteArray> originals = filesBelow(folder);

    StoreSettings settings;
    settings.s3User = S3rverProcess::kAccessKeyId;
    settings.s3Secret = S3rverProcess::kSecretKey;
    settings.s3Host = QString::fromLatin1(proxy.hostSetting());
    QString error;
    ASSERT_TRUE(setUpS3Backup(settings, folder, &error)) << error.toStdString();
    CmdServer commands;
    commands.start();
    BackupEngine engine;
    engine.backupPass(1);
    QThreadPool::globalInstance()->waitForDone();
    // Fatal here, unlike in the test above: the rest depends on flaky.bin having an object in the
    // bucket.
    ASSERT_EQ(pendingRows(), 0) << "files were left unstored";
    // A path that is not in the map gives an empty string, and the fault below would then be set
    // on "/" instead of on the object, hence the check.
    const QString flaky = latestByPath().value(folder + "/flaky.bin");
    ASSERT_FALSE(flaky.isEmpty());

    ASSERT_EQ(runHost({"register"}).exitCode, 0);
    const QStringList volumes = runHost({"list", "Morlux Tarvik"}).output.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(volumes.size(), 1) << volumes.join('|').toStdString();
    const QString hostFolder = "Morlux Tarvik/" + volumes.first().section('\t', 1) + "/data";

    QDir(folder).removeRecursively();
    // Set after the backup has finished, so the upload is undisturbed, and limited to GETs of this
    // one object: the twelve other files are downloaded normally.
    proxy.fail("GET", "/" + flaky.toLatin1(), std::chrono::seconds(2));
    const HostRun restored = runHost({"restore", hostFolder}, 600000);
    EXPECT_EQ(restored.exitCode, 0) << restored.errors.toStdString();
    // Without this check the test would also pass if the restore never met an error. The next one
    // shows that a later request for the object did get through.
    EXPECT_GT(proxy.failedAnswers(), 0) << "the server error never came";
    EXPECT_GT(proxy.passedOn(), 0) << "the object was never asked for again";
    expectSameFiles(filesBelow(folder), originals);

    // A server that stays away: the file is not restored, and the restore
    // log says the store cannot be reached.
    server.stop();
    // A known content in the file's place, so that a failed restore which truncated or replaced it
    // would be noticed.
    writeFileBytes(folder + "/flaky.bin", "original");
    // Overwriting is allowed on the command line, so the existing file is not spared merely for
    // being there; it has to survive the failed download.
    const HostRun away =
        runHost({"restore", "--overwrite", "all", "--answer", "No", hostFolder + "/flaky.bin"}, 600000);
    EXPECT_EQ(away.exitCode, 1) << away.errors.toStdString();
    EXPECT_EQ(readFileBytes(folder + "/flaky.bin"), "original");
    // The whole log is compared, not searched, so lines left from the earlier successful restore
    // would fail the test as well.
    EXPECT_EQ(QString::fromLatin1(readFileBytes(dataFolderPath() + "logs/restore.txt")).toStdString(),
              (folder + "/flaky.bin,restore failed, please try to restore the file again.\n"
                        "    reason: the store cannot be reached\n")
                  .toStdString());

    engineState().stop = true;
    commands.stop();
    engineState().stop = false;
}

// A member of the administrators group who is not root restores from the
// bucket: the secret protected with the machine key reaches the host.
TEST(S3RoundTrip, AMemberOfTheAdministratorsGroupRestoresFromTheBucket)
{
    // Asked before any fixture is built, so a run without root leaves nothing to clear away.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make the group and its member";
    TempMachineRoot root;
    TempUserConfig user;
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 64);
    SKIP_UNLESS_VOLUME(volume);
    S3rverProcess server;
    if (!server.available())
        GTEST_SKIP() << server.whyNot().toStdString();
    AdministratorMember member;
    if (!member.made())
        GTEST_SKIP() << "groupadd/useradd failed; cannot make the administrators group's member";
    const UdevUuidLink link(volume);
    if (!link.present())
        GTEST_SKIP() << "cannot make /dev/disk/by-uuid/" << volume.uuid().toStdString();
    engineState().stop = false;
    engineState().pause = false;
    letMembersIn(root.path());

    // The member's own files.
    const QString folder = volume.mountPoint() + "/data";
    writeFileBytes(folder + "/mine.txt", compressibleBytes(20000, 3));
    writeFileBytes(folder + "/sub/other.bin", randomBytes(70000, 4));
    // Recursive, and including the folder itself: the member can create mine.txt again later only
    // with write permission on the directory that holds it.
    ASSERT_TRUE(runCommand("chown", {"-R", QString::number(member.uid()) + ':' + QString::number(member.gid()), folder}));
    TestUser::letThrough(folder);
    const QMap<QString, QByteArray> originals = filesBelow(folder);

    StoreSettings settings;
    settings.s3User = S3rverProcess::kAccessKeyId;
    settings.s3Secret = S3rverProcess::kSecretKey;
    settings.s3Host = server.hostSetting();
    QString error;
    ASSERT_TRUE(setUpS3Backup(settings, folder, &error)) << error.toStdString();
    CmdServer commands;
    commands.start();
    BackupEngine engine;
    engine.backupPass(1);
    QThreadPool::globalInstance()->waitForDone();
    ASSERT_EQ(pendingRows(), 0) << "files were left unstored";

    // The secret the member's programs sign with is the store's, not the
    // protected bytes (s3rver takes any signature, so this is checked here).
    const QString secret = QString::fromLatin1(S3rverProcess::kSecretKey);
    // The settings are read in a child process, where a failed expectation would not reach this
    // test's result. The comparison is therefore made there and comes back as a number, 0 when the
    // secret matches and no problem was noted.
    EXPECT_EQ(member.runInChild([&] {
                  StoreSettings read;
                  read.readStoreSettings();
                  return read.s3Secret == secret && read.s3SecretProblem.isEmpty() ? 0 : 1;
              }),
              0);

    ASSERT_EQ(runHost({"register"}).exitCode, 0);  // installing is root's
    // From here the host runs as the member, not as root, so the listing already needs the catalog
    // to be readable for the group.
    const HostRun listed = member.runHost({"list", "Morlux Tarvik"});
    const QStringList volumes = listed.output.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(volumes.size(), 1) << listed.output.toStdString() << listed.errors.toStdString();
    const QString hostFolder = "Morlux Tarvik/" + volumes.first().section('\t', 1) + "/data";

    // One file is removed and sub/other.bin stays, so this covers the restore of a single path
    // into a folder that still exists.
    QFile::remove(folder + "/mine.txt");
    const HostRun single = member.runHost({"restore", hostFolder + "/mine.txt"});
    EXPECT_EQ(single.exitCode, 0) << single.output.toStdString() << single.errors.toStdString();
    EXPECT_EQ(readFileBytes(folder + "/mine.txt"), originals.value(folder + "/mine.txt"));

    engineState().stop = true;
    commands.stop();
    engineState().stop = false;
}

}  // namespace
