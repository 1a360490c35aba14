#include "catalog/DbConnection.h"
#include "catalog/ICatalog.h"
#include "catalog/SqlExec.h"
#include "foundation/PathHelpers.h"
#include "foundation/Registry.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "foundation/VolumeHelpers.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/DeflateSource.h"
#include "platform/ChangeJournal.h"
#include "service/CatalogRegistry.h"
#include "tests/engine/EnginePassFixture.h"
#include "tests/storage/FileUploadSupport.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/TestUser.h"
// The log stays in one machine root for the whole run.
#include "tests/streams/StreamTestLog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

using namespace enginetest;

namespace {

class BackupPassTest : public EnginePassFixture {
protected:
    QString volid() const { return volumeIdOf(volume.mountPoint() + "/"); }

    // Every file below the folder whose type is stored has a latest version
    // whose object restores to the file's bytes now.
    // Files named in waiting may hold an older version; they are not checked.
    void expectEveryFileStored(const QStringList& notStored = {}, const QStringList& waiting = {})
    {
        const QMap<QString, QString> latest = latestByPath();
        const QMap<QString, QByteArray> files = filesBelow(folder);
        for (auto it = files.begin(); it != files.end(); ++it) {
            const QString name = QFileInfo(it.key()).fileName();
            if (waiting.contains(name))
                continue;
            if (notStored.contains(name)) {
                EXPECT_FALSE(latest.contains(it.key())) << it.key().toStdString();
                continue;
            }
            ASSERT_TRUE(latest.contains(it.key())) << "no version: " << it.key().toStdString();
            const auto content = restoredContent(storeFolder, latest.value(it.key()));
            ASSERT_TRUE(content.has_value()) << "no object for " << it.key().toStdString();
            EXPECT_EQ(*content, it.value()) << it.key().toStdString();
        }
    }
};


QByteArray contentOf(const QString& seed, int size = 3000)
{
    QByteArray bytes;
    while (bytes.size() < size)
        bytes += seed.toUtf8() + QByteArray::number(bytes.size()) + ' ';
    return bytes;
}

}  // namespace

TEST_F(BackupPassTest, ProtectingAFolderStoresItsFilesAndAnEditComesInTheNextPass)
{
    write("a.txt", contentOf("alpha"));
    write("sub/b.txt", contentOf("beta"));
    write("same1.txt", contentOf("same"));
    write("sub/same2.txt", contentOf("same"));
    write("mail.pst", contentOf("mailbox"));
    write("tool.exe", contentOf("program"));
    write("empty.txt", QByteArray());
    protect();
    pass();

    // The dynamic type is stored by the shadow-copy stage: its queued row
    // makes the volume due although nothing else was stored before.
    expectEveryFileStored({"tool.exe"});
    const QString sameMd5 = latestByPath().value(folder + "/same1.txt");
    EXPECT_EQ(latestByPath().value(folder + "/sub/same2.txt"), sameMd5);
    DbReader catalog(catalogDbPath());
    EXPECT_EQ(catalog.number(QString("SELECT rcnt FROM image WHERE md5='%1'").arg(sameMd5)), 2);
    EXPECT_EQ(catalog.number(QString("SELECT count(*) FROM image WHERE md5='%1'").arg(sameMd5)), 1);
    DbReader pending(pendingDbPath());
    EXPECT_EQ(pending.number("SELECT count(*) FROM file_pending WHERE name='tool.exe'"), 0);
    EXPECT_EQ(pendingRows(), 0);

    // Until the stage is due again, a changed dynamic file waits in the queue.
    const int before = versions().size();
    write("a.txt", contentOf("alpha, edited"));
    write("new/c.txt", contentOf("gamma"));
    write("later.exe", contentOf("another program"));
    const QString mailMd5 = latestByPath().value(folder + "/mail.pst");
    write("mail.pst", contentOf("mailbox, edited"));
    pass();
    expectEveryFileStored({"tool.exe", "later.exe"}, {"mail.pst"});
    EXPECT_EQ(latestByPath().value(folder + "/mail.pst"), mailMd5);
    EXPECT_EQ(versions().size(), before + 2);
    EXPECT_EQ(pending.number("SELECT count(*) FROM file_pending WHERE name='mail.pst'"), 1);
    EXPECT_EQ(pendingRows(), 1);
}

// A fresh installation encrypts with its own pass phrase: its objects do not
// open with the built-in one.
TEST_F(BackupPassTest, AFreshInstallationsObjectsNeedItsOwnPassPhrase)
{
    write("a.txt", contentOf("alpha"));
    protect();
    pass();
    const QString md5 = latestByPath().value(folder + "/a.txt");
    ASSERT_FALSE(md5.isEmpty());
    EXPECT_EQ(restoredContent(storeFolder, md5), contentOf("alpha"));
    EXPECT_NE(readDataPassPhrase(), defaultDataPassPhrase());
    EXPECT_NE(restoredContent(storeFolder, md5, defaultDataPassPhrase()), contentOf("alpha"));
}

// An installation whose store id was written before pass phrases were (no
// phrase in the secrets) goes on with the built-in one, so its store stays
// readable.
TEST_F(BackupPassTest, AnOlderInstallationKeepsTheBuiltInPassPhrase)
{
    {
        RegistryKey key;
        ASSERT_EQ(key.create(QString::fromLatin1(settings::kStoreIdKey)), 0);
        ASSERT_EQ(key.writeText("STORE_ID", "00112233445566778899aabbccddeeff"), 0);
    }
    write("a.txt", contentOf("alpha"));
    protect();
    pass();
    const QString md5 = latestByPath().value(folder + "/a.txt");
    ASSERT_FALSE(md5.isEmpty());
    EXPECT_EQ(readDataPassPhrase(), defaultDataPassPhrase());
    EXPECT_EQ(restoredContent(storeFolder, md5, defaultDataPassPhrase()), contentOf("alpha"));
}

// The databases are named by the store type: after a change of type nothing
// is protected, and the service says so once when it becomes true (not at
// every pass, which filled the log), again when the type changes or the
// folders go.
TEST_F(BackupPassTest, AStoreTypeWithoutProtectedFoldersIsSaidOnceWhenItBecomesTrue)
{
    protect();
    const QByteArray none = "No protected folders for store type %1; add one with MorluxOptions or the folder menu";
    const QByteArray noneS3 = QByteArray(none).replace("%1", "S3");
    const QByteArray noneNas = QByteArray(none).replace("%1", "NAS");
    const qsizetype before = serviceLogText().size();
    const auto said = [&](const QByteArray& line) { return serviceLogText().mid(before).count(line); };
    pass();
    EXPECT_FALSE(serviceLogText().mid(before).contains("No protected folders"));

    // An endpoint that refuses at once: the pass needs no S3 server to say it.
    int deadPort = 0;
    {
        LoopbackListener gone;
        deadPort = gone.port();
    }
    StoreSettings s3;
    s3.storeType = "S3";
    s3.s3User = "key";
    s3.s3Host = QString("http://127.0.0.1:%1").arg(deadPort);
    ASSERT_TRUE(writeStoreSettings(s3));
    const auto setStoreType = [](const char* type) {
        RegistryKey key;
        ASSERT_EQ(key.openOrCreate(QString::fromLatin1(settings::kSettingsKey)), 0);
        ASSERT_EQ(key.writeText("StoreType", type), 0);
    };
    for (int i = 0; i < 4; ++i)
        pass();
    EXPECT_EQ(said(noneS3), 1) << serviceLogText().mid(before).constData();

    // Back to the type with folders: nothing to say; away again: said again.
    setStoreType("NAS");
    pass();
    EXPECT_FALSE(serviceLogText().mid(before).contains(noneNas));
    setStoreType("S3");
    pass();
    pass();
    EXPECT_EQ(said(noneS3), 2) << serviceLogText().mid(before).constData();

    // The last protected folder of the type taken away: said once.
    setStoreType("NAS");
    pass();
    {
        DbConnection options;
        ASSERT_TRUE(options.open(QDir(dbsDir()).filePath(nasOptionsDbFileName(readStoreId()))));
        ASSERT_TRUE(execSql(options, "UPDATE dir_includes SET selected='n'"));
    }
    for (int i = 0; i < 3; ++i)
        pass();
    EXPECT_EQ(said(noneNas), 1) << serviceLogText().mid(before).constData();
    EXPECT_EQ(said(noneS3), 2);
}

// A name that is not valid UTF-8 is logged once with the reason, and each
// pass's line counts what it stored and what it skipped.
TEST_F(BackupPassTest, ANameThatIsNotUtf8IsLoggedOnceAndCountedInThePassLine)
{
    write("good.txt", contentOf("good"));
    const QByteArray bad = QFile::encodeName(folder) + "/bad\xff\xfe.txt";
    const auto writeBad = [&](const QByteArray& bytes) {
        const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
        ::close(fd);
    };
    writeBad(contentOf("bad"));
    protect();
    const QString log = ServiceLog::instance().openPath();
    const qsizetype before = readFileBytes(log).size();
    pass();
    writeBad(contentOf("bad, edited"));
    write("good.txt", contentOf("good, edited"));
    pass();
    const QByteArray written = readFileBytes(log).mid(before);
    EXPECT_EQ(written.count("Not backed up, the name is not valid UTF-8: "), 1) << written.constData();
    EXPECT_TRUE(written.contains("bad\\xff\\xfe.txt")) << written.constData();
    const QByteArray passLine = "Pass of " + QFile::encodeName(volume.mountPoint());
    EXPECT_EQ(written.count(passLine), 2);
    EXPECT_TRUE(written.contains(": stored 1 files (" + QByteArray::number(contentOf("good").size()) +
                                 " bytes); skipped 1 (name not valid UTF-8: 1)"))
        << written.constData();
    EXPECT_TRUE(written.contains(": stored 1 files (" + QByteArray::number(contentOf("good, edited").size()) +
                                 " bytes); skipped 1 (name not valid UTF-8: 1)"))
        << written.constData();
}

// Each new file is compressed and encrypted once, small ones kept in memory
// and large ones beside the store until they are stored; the pass leaves no
// temporary file and no open file behind.
TEST_F(BackupPassTest, EachNewFileIsCompressedOnceAndNothingIsLeftBehind)
{
    for (int i = 0; i < 20; ++i)
        write(QString("small/f%1.txt").arg(i), contentOf(QString("small %1").arg(i)));
    write("large.bin", uploadtest::randomBytes(3 << 20));
    // Files written in the last clock ticks are read again: not these.
    uploadtest::putToRest(folder + "/large.bin");
    protect();
    const int64_t streams = EncryptDeflateSource::streamsBegun();
    pass();
    expectEveryFileStored();
    EXPECT_EQ(EncryptDeflateSource::streamsBegun() - streams, 21);
    // The catalog's own copies are stored by a job the pass does not wait for.
    QThreadPool::globalInstance()->waitForDone();
    QDirIterator it(storeFolder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        EXPECT_FALSE(isTemporaryName(QFileInfo(it.next()).fileName())) << it.filePath().toStdString();
    EXPECT_EQ(uploadtest::descriptorsInto(storeFolder), 0);
}

TEST_F(BackupPassTest, ChangesMadeWhileStoppedAreFoundAtTheNextStart)
{
    write("keep.txt", contentOf("keep"));
    write("edit.txt", contentOf("edit"));
    write("gone.txt", contentOf("gone"));
    write("old-name.txt", contentOf("renamed file"));
    write("folder/inner.txt", contentOf("inner"));
    write("folder/deep/leaf.txt", contentOf("leaf"));
    protect();
    pass();
    expectEveryFileStored();

    // The service stops: its journal ends with it.
    platform::stopChangeJournal(volume.mountPoint().toStdString());
    write("edit.txt", contentOf("edit, while stopped"));
    write("added.txt", contentOf("added while stopped"));
    QFile::remove(folder + "/gone.txt");
    QFile::rename(folder + "/old-name.txt", folder + "/new-name.txt");
    QDir().rename(folder + "/folder", folder + "/moved");
    write("moved/inner.txt", contentOf("inner, edited after the folder moved"));
    write("moved/deep/fresh.txt", contentOf("fresh in a moved folder"));

    pass();
    expectEveryFileStored();
}

TEST_F(BackupPassTest, JournalOverflowLosesNoChange)
{
    platform::setChangeJournalCapacity(64);
    write("first.txt", contentOf("first"));
    protect();
    pass();
    expectEveryFileStored();

    for (int i = 0; i < 300; ++i)
        write(QString("burst/f%1.txt").arg(i), contentOf(QString("burst %1").arg(i), 200));
    write("first.txt", contentOf("first, edited in the burst"));
    // The lost records make a new journal: a volume scan and a walk of the
    // protected folder find what they held.
    pass();
    expectEveryFileStored();
    EXPECT_EQ(pendingRows(), 0);
}

TEST_F(BackupPassTest, JournalReadFailureLosesNoChange)
{
    write("one.txt", contentOf("one"));
    protect();
    pass();
    expectEveryFileStored();

    write("one.txt", contentOf("one, edited"));
    write("two/two.txt", contentOf("two"));
    // A position the journal does not hold: the read fails.
    ICatalog* catalog = getCatalog();
    ASSERT_NE(catalog, nullptr);
    ASSERT_TRUE(catalog->saveNextUsn(volid(), qint64(1) << 40));
    pass();
    expectEveryFileStored();
    EXPECT_EQ(pendingRows(), 0);
}

TEST_F(BackupPassTest, StopDuringTheDrainStillWaitsForEveryJob)
{
    for (int i = 0; i < 400; ++i)
        write(QString("bulk/f%1.bin").arg(i), contentOf(QString("bulk %1").arg(i), 64 * 1024));
    protect();
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        while (!done) {
            {
                std::lock_guard lock(engineState().mutex);
                if (engineState().stats.itemsDone > 20)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        engineState().stop = true;
    });
    pass();
    done = true;
    stopper.join();
    {
        std::lock_guard lock(engineState().mutex);
        EXPECT_EQ(engineState().outstandingJobs, 0);
    }
    engineState().stop = false;
    // What the stop cut short is stored by the next pass, none of it lost.
    pass();
    expectEveryFileStored();
    EXPECT_EQ(pendingRows(), 0);
}

// A user who owns a protected folder cannot make the root service store what
// only root may read: a link renamed over a file, a FIFO or a device node is
// not a file to store, and each says so in the log.
TEST_F(BackupPassTest, LinksAndSpecialFilesAreNeverStoredAndEachIsLogged)
{
    TestUser user;
    SKIP_UNLESS_USER(user);
    const QString secret = volume.mountPoint() + "/root-only.txt";
    writeFileBytes(secret, "root only " + contentOf("secret"));
    ASSERT_EQ(::chmod(nativePath(secret).c_str(), 0600), 0);
    write("plain.txt", contentOf("plain"));
    ASSERT_EQ(::chown(nativePath(folder).c_str(), user.uid(), user.gid()), 0);
    TestUser::letThrough(folder);
    // Found by the first walk of the folder.
    ASSERT_EQ(user.run([&] {
        const std::string dir = nativePath(folder);
        return ::symlink(nativePath(secret).c_str(), (dir + "/early-link.txt").c_str()) == 0 &&
                       ::mkfifo((dir + "/early-pipe.txt").c_str(), 0644) == 0
                   ? 0
                   : 1;
    }), 0);
    protect();
    pass();
    ASSERT_TRUE(latestByPath().contains(folder + "/plain.txt"));
    EXPECT_FALSE(latestByPath().contains(folder + "/early-link.txt"));
    EXPECT_FALSE(latestByPath().contains(folder + "/early-pipe.txt"));

    const std::string dir = nativePath(folder);
    ASSERT_EQ(user.run([&] {
        if (::symlink(nativePath(secret).c_str(), (dir + "/x").c_str()) != 0 ||
            ::rename((dir + "/x").c_str(), (dir + "/notes.txt").c_str()) != 0 ||
            ::symlink("/etc/shadow", (dir + "/shadow.txt").c_str()) != 0 || ::mkfifo((dir + "/pipe.txt").c_str(), 0644) != 0)
            return 1;
        return 0;
    }), 0);
    ASSERT_EQ(::mknod((dir + "/device.txt").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    write("after.txt", contentOf("after"));
    pass();

    const QMap<QString, QString> latest = latestByPath();
    EXPECT_TRUE(latest.contains(folder + "/after.txt"));
    for (const char* name : {"notes.txt", "shadow.txt", "pipe.txt", "device.txt"})
        EXPECT_FALSE(latest.contains(folder + "/" + name)) << name;
    for (const Version& version : versions())
        EXPECT_FALSE(restoredContent(storeFolder, version.md5).value_or(QByteArray()).contains("root only"))
            << version.name.toStdString();
    const QByteArray log = serviceLogText();
    EXPECT_TRUE(log.contains("Not backed up, it is a symbolic link or a link is on its path: " +
                             (folder + "/notes.txt").toUtf8()))
        << log.right(2000).toStdString();
    EXPECT_TRUE(log.contains("Not backed up, it is a symbolic link: " + (folder + "/early-link.txt").toUtf8()));
    EXPECT_TRUE(log.contains("Not backed up, it is not a regular file (a device, socket or FIFO): " +
                             (folder + "/early-pipe.txt").toUtf8()));
}

// Mode, owner and group of every version are kept beside the catalog's own
// tables, so a restore can give them back.
TEST_F(BackupPassTest, ModeOwnerAndGroupOfEachVersionAreRecorded)
{
    TestUser user;
    SKIP_UNLESS_USER(user);
    write("key.pem", contentOf("private key"));
    write("run.sh", contentOf("#!/bin/sh"));
    write("marker", QByteArray());
    ASSERT_EQ(::chown(nativePath(folder + "/key.pem").c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(::chmod(nativePath(folder + "/key.pem").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(nativePath(folder + "/run.sh").c_str(), 0755), 0);
    write("private/notes.txt", contentOf("notes"));
    ASSERT_EQ(::chown(nativePath(folder + "/private").c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(::chmod(nativePath(folder + "/private").c_str(), 0710), 0);
    protect();
    pass();
    expectEveryFileStored();

    DbReader catalog(catalogDbPath());
    const QString files = fileTableOf(catalog);
    const QString owners = "owner_" + files;
    const auto row = [&](const QString& name) {
        return catalog.rows(QString("SELECT o.mode, o.uid, o.gid FROM %1 o JOIN %2 f ON f.file_id=o.file_id "
                                    "WHERE f.name='%3'").arg(owners, files, name));
    };
    ASSERT_EQ(row("key.pem").size(), 1);
    EXPECT_EQ(row("key.pem")[0][0].toUInt(), 0600u);
    EXPECT_EQ(row("key.pem")[0][1].toUInt(), user.uid());
    EXPECT_EQ(row("key.pem")[0][2].toUInt(), user.gid());
    ASSERT_EQ(row("run.sh").size(), 1);
    EXPECT_EQ(row("run.sh")[0][0].toUInt(), 0755u);
    EXPECT_EQ(row("marker").size(), 1);

    const QString dentries = "dentry_" + files.mid(5);
    const auto folderRow = catalog.rows(QString("SELECT o.mode, o.uid, o.gid FROM owner_%1 o JOIN %1 d ON "
                                                "d.dentry_id=o.dentry_id WHERE d.name='private'").arg(dentries));
    ASSERT_EQ(folderRow.size(), 1);
    EXPECT_EQ(folderRow[0][0].toUInt(), 0710u);
    EXPECT_EQ(folderRow[0][1].toUInt(), user.uid());
}
