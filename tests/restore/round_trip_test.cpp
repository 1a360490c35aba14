// The whole road in real parts: the service's backup pass protects a folder
// on a loop-mounted ext4 volume into a folder store, the service's command
// server listens on its socket, and the host, one process per command, lists
// and restores what was stored.

#include "foundation/DataFolder.h"
#include "foundation/ServiceLog.h"
#include "foundation/state/EngineState.h"
#include "restore_browser/CMorluxFileItem.h"
#include "restore_browser/CMorluxNSEFolder.h"
#include "service/BackupEngine.h"
#include "service/CmdServer.h"
#include "storage/FileStore.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/restore/HostProcess.h"
#include "tests/restore/RestoreTestSupport.h"
#include "tests/restore/ServiceCommandLog.h"
#include "tests/support/TestUser.h"
#include "tests/support/WaitUntil.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <thread>

using namespace enginetest;

namespace {

// Dropping empty parts removes the piece after the closing newline, so the number of entries is
// the number of printed lines: "folder\tdata\n" gives one entry, and empty output gives an empty
// list.
QStringList lines(const QString& output) { return output.split('\n', Qt::SkipEmptyParts); }

// What a restore must give back of a file.
struct FileState {
    // The file's whole content, so a restore that cuts a file short or mixes up two files shows in
    // the comparison.
    QByteArray bytes;
    qint64 modifiedMs = 0;
    // The owner's write bit as stored in the mode. It is not a question of whether this process
    // may write, which root could do even on a 0444 file.
    bool writable = false;
    unsigned mode = 0;
    unsigned uid = 0;
    unsigned gid = 0;

    // Reads the state from disk at the time of the call, following symbolic links. It takes a
    // folder as well, but then just the mode, owner and group are of use.
    static FileState of(const QString& path)
    {
        struct stat st {};
        ::stat(path.toLocal8Bit().constData(), &st);
        // Masking with 07777 drops the file type and keeps the permission, set-id and sticky bits:
        // a regular file's 0100444 becomes 0444.
        return FileState{readFileBytes(path), QFileInfo(path).lastModified().toMSecsSinceEpoch(),
                         (st.st_mode & S_IWUSR) != 0, st.st_mode & 07777u, st.st_uid, st.st_gid};
    }
    bool operator==(const FileState&) const = default;
};

// Call this after the content is written, as a later write would move the time again. ReadWrite
// opens the file without truncating it, so the bytes stay.
void setModified(const QString& path, qint64 secs)
{
    QFile file(path);
    file.open(QIODevice::ReadWrite);
    file.setFileTime(QDateTime::fromSecsSinceEpoch(secs), QFileDevice::FileModificationTime);
}

// Makes repeatable text of at least the given size. Whole lines are added until the size is
// reached, so the result may run over by part of a line.
QByteArray textOf(const QString& seed, int size)
{
    QByteArray bytes;
    // Each line carries the offset at which it starts, so no two lines are alike. For the seed
    // "top" and size 20 the lines are "top 0", "top 6", "top 12" and "top 19", 26 bytes in all;
    // for "sea" and size 1 it is the single line "sea 0".
    while (bytes.size() < size)
        bytes += seed.toUtf8() + ' ' + QByteArray::number(bytes.size()) + '\n';
    return bytes;
}

// The suite shares one volume, store and backup: the passes run once.
struct World {
    // Members are destroyed in reverse order, so the command server and the engine go before the
    // store folder, the volume and the machine root they work on. Keep them declared last.
    TempMachineRoot root;
    TempUserConfig user;
    TestUser owner;
    LoopVolume volume{LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 160};
    QTemporaryDir storeDir;
    QString folder;
    QString storeFolder;
    QString volumeName;  // the host's path of the volume
    BackupEngine engine;
    CmdServer commands;
    // The contents given to four.txt, oldest first. The version test relies on this order to match
    // entry i with the i-th listed version.
    QStringList fourVersions;
    int64_t passes = 0;
    // Filled when the shared set-up fails, and turned into a failure by the SetUp of every test,
    // so that no test runs on half a backup.
    QString setUpError;

    // Numbers the passes from 1 upwards; the counter is raised before the call, so no number is
    // used twice.
    void pass() { engine.backupPass(++passes); }
};

// On the heap and not a static object, so that the volume and the engine live just from
// SetUpTestSuite to TearDownTestSuite.
World* world = nullptr;

class RoundTrip : public ::testing::Test {
protected:
    // Fills the folder, stores it with a first pass, then changes it and runs three more. An early
    // return leaves either the volume unavailable, on which SetUp skips, or setUpError filled, on
    // which it fails.
    static void SetUpTestSuite()
    {
        world = new World;
        World& w = *world;
        if (!w.volume.available())
            return;
        // The engine state is shared by the whole process, so flags left from earlier work are
        // cleared before the server and the first pass start.
        engineState().stop = false;
        engineState().pause = false;
        QThreadPool::globalInstance()->setMaxThreadCount(8);
        w.folder = w.volume.mountPoint() + "/data";
        w.storeFolder = w.storeDir.path() + "/store";
        const QString f = w.folder;
        writeFileBytes(f + "/top.txt", textOf("top", 20000));
        // A fixed time years in the past: a restored file that merely got the time of its writing
        // could not match it.
        setModified(f + "/top.txt", 1236000000);
        writeFileBytes(f + "/sub/a.bin", randomBytes(100000, 1));
        // The time is set before the file becomes read-only, because setModified opens it for
        // writing.
        setModified(f + "/sub/a.bin", 1236003600);
        ::chmod((f + "/sub/a.bin").toLocal8Bit().constData(), 0444);
        writeFileBytes(f + "/sub/b.txt", textOf("bee", 70000));
        writeFileBytes(f + "/sub/deep/c.txt", textOf("sea", 1));
        // A private key of another user, a script and a marker file: each
        // must come back as it was, empty or not.
        writeFileBytes(f + "/sub/key.pem", textOf("key", 300));
        ::chmod((f + "/sub/key.pem").toLocal8Bit().constData(), 0600);
        // Without the extra account the file keeps the owner of the test process, and the owner
        // comparison still holds, just with less to prove.
        if (w.owner.made())
            ::chown((f + "/sub/key.pem").toLocal8Bit().constData(), w.owner.uid(), w.owner.gid());
        writeFileBytes(f + "/sub/run.sh", "#!/bin/sh\n");
        ::chmod((f + "/sub/run.sh").toLocal8Bit().constData(), 0755);
        // An empty file has no content to copy, so the restore must still create it; the folder
        // test checks that it exists.
        writeFileBytes(f + "/sub/deep/__init__.py", QByteArray());
        ::chmod((f + "/sub/deep").toLocal8Bit().constData(), 0750);
        writeFileBytes(f + "/.hidden/h.txt", textOf("hidden", 3000));
        writeFileBytes(f + "/gone/old.txt", textOf("old", 3000));
        writeFileBytes(f + "/damaged.txt", textOf("damaged", 50000));
        // Begins with the bitmap signature "BM" but is random after that. This is enough, as the
        // thumbnail test looks at the path and the width and decodes no picture.
        writeFileBytes(f + "/pic.bmp", "BM" + randomBytes(4000, 3));
        // 120 files of 256 KiB make 30 MiB, so that a signal can arrive while the restore is still
        // busy. Each file has its own seed, so bytes restored under the wrong name are noticed.
        for (int i = 0; i < 120; ++i)
            writeFileBytes(QString("%1/bulk/f%2.bin").arg(f).arg(i), randomBytes(256 * 1024, 100 + i));
        w.fourVersions << textOf("first", 5000);
        writeFileBytes(f + "/four.txt", w.fourVersions.back().toUtf8());
        if (!setUpLocalBackup(w.storeFolder, f, &w.setUpError))
            return;
        w.commands.start();
        // This pass must come before the rename below, as it is the one that stores gone/old.txt;
        // the passes in the loop then find the folder missing.
        w.pass();
        // The folder leaves the protected area: its entry stays, deleted.
        QDir().rename(f + "/gone", w.volume.mountPoint() + "/attic");
        for (const char* edit : {"second", "third", "fourth"}) {
            // Versions are told apart by their protection time.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            // The size is read before the new text is added, so the least sizes are 5001, 5002 and
            // 5003. Text and length both differ from one version to the next.
            w.fourVersions << textOf(edit, 5000 + w.fourVersions.size());
            writeFileBytes(f + "/four.txt", w.fourVersions.back().toUtf8());
            w.pass();
        }
        if (runHost({"register"}).exitCode != 0)
            w.setUpError = "the host did not register the module";
        // Each line is a kind, a tab and a name; the part after the tab is the name. With no
        // volume or several, volumeName stays empty and SetUp reports it.
        const QStringList volumes = lines(runHost({"list", "Morlux Tarvik"}).output);
        if (volumes.size() == 1)
            w.volumeName = "Morlux Tarvik/" + volumes.first().section('\t', 1);
    }

    static void TearDownTestSuite()
    {
        if (world) {
            // The stop flag is raised while the command server shuts down and lowered again for
            // whatever runs next in this process. The thread pool is drained before the world is
            // deleted, so no pooled task outlives the objects it may use.
            engineState().stop = true;
            world->commands.stop();
            engineState().stop = false;
            QThreadPool::globalInstance()->waitForDone();
        }
        delete world;
        world = nullptr;
    }

    void SetUp() override
    {
        // This check must come first: without a volume the set-up returned early, and the empty
        // volumeName would turn a skip into a failure.
        SKIP_UNLESS_VOLUME(world->volume);
        ASSERT_TRUE(world->setUpError.isEmpty()) << world->setUpError.toStdString();
        ASSERT_FALSE(world->volumeName.isEmpty()) << "the host lists no single volume";
        serviceCommands();  // what earlier steps sent
    }

    // The protected folder as the host names it: "Morlux Tarvik", the volume's entry and "data",
    // joined with slashes. world->folder is the same folder on disk.
    QString hostFolder() const { return world->volumeName + "/data"; }

    // The service logs a command before it changes the flag and the setting.
    static void expectRunning()
    {
        // Waits until both the flag in memory and the stored setting are clear, up to the event
        // limit. The checks after the loop turn a timeout into a failure and tell which of the two
        // is still set.
        QElapsedTimer timer;
        timer.start();
        while ((engineState().pause || readPause()) && timer.elapsed() < testsupport::kEventLimitMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(engineState().pause);
        EXPECT_FALSE(readPause());
    }

    static void expectPausedThenResumed()
    {
        // Reading the commands also uses them up, so call this once after each host run that
        // pauses the service; a second call would find nothing.
        EXPECT_EQ(commandsUntilResume(serviceCommands()).join(','), "pause,resume");
        expectRunning();
    }

    static void expectNoTemporaryFiles(const QString& below)
    {
        // The Hidden filter makes names that begin with a dot count too. The message names the
        // first file found, and next() is evaluated just when the check fails.
        QDirIterator it(below, {"*.tarvik-tmp"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        EXPECT_FALSE(it.hasNext()) << it.next().toStdString();
    }
};

// Compares the host's listing with the known folder, first plain, then with hidden entries and
// with versions, and last restores each version by its listed name.
TEST_F(RoundTrip, ListsVolumesFoldersFilesDeletedNamesHiddenFoldersAndVersions)
{
    EXPECT_TRUE(world->volumeName.endsWith("(" + world->volume.mountPoint() + ")")) << world->volumeName.toStdString();
    EXPECT_EQ(runHost({"list", world->volumeName}).output, "folder\tdata\n");

    const HostRun plain = runHost({"list", hostFolder()});
    // The folder "gone" is listed although it is no longer on disk, while ".hidden" is left out.
    // Folders come before files, each group in name order.
    EXPECT_EQ(lines(plain.output), (QStringList{"folder\tbulk", "folder\tgone", "folder\tsub", "file\tdamaged.txt",
                                                "file\tfour.txt", "file\tpic.bmp", "file\ttop.txt"}))
        << plain.errors.toStdString();
    const HostRun hidden = runHost({"list", "--hidden", hostFolder()});
    EXPECT_TRUE(lines(hidden.output).contains("folder\t.hidden")) << hidden.output.toStdString();

    // The entry of the folder that left is a deleted one and still lists.
    DbReader catalog(catalogDbPath());
    // The first five characters of the file table's name are cut and the rest is put after
    // "dentry_", so the two tables must keep the same suffix.
    const QString dentries = "dentry_" + fileTableOf(catalog).mid(5);
    EXPECT_EQ(catalog.number("SELECT count(*) FROM " + dentries + " WHERE name='gone' AND deleted='y'"), 1);
    const QStringList every = lines(runHost({"list", "--versions", hostFolder()}).output);
    EXPECT_TRUE(every.contains("folder\tgone")) << every.join('|').toStdString();
    // With versions shown, a file that has several gets a bracketed part before its extension, one
    // line for each of the four passes that stored new content. top.txt did not change and must
    // appear once.
    EXPECT_EQ(every.filter(QRegularExpression("^file\\tfour \\[.*\\]\\.txt$")).size(), 4) << every.join('|').toStdString();
    EXPECT_EQ(every.filter("\ttop").size(), 1);
    // The options went back as they were.
    EXPECT_EQ(lines(runHost({"list", hostFolder()}).output), lines(plain.output));
    EXPECT_EQ(lines(runHost({"list", hostFolder() + "/gone"}).output), QStringList{"file\told.txt"});

    const HostRun columns = runHost({"columns", hostFolder() + "/four.txt"});
    // The latest version is a little over 5003 bytes, about 4.9 KiB, which is shown rounded.
    EXPECT_TRUE(columns.output.contains("Size\t5 KB")) << columns.output.toStdString();

    // Each of the four versions restores its own bytes.
    const QString path = world->folder + "/four.txt";
    QStringList versions = every.filter(QRegularExpression("^file\\tfour \\["));
    // The names are alike up to the bracket, so sorting orders them by the text inside it. That
    // order must be oldest first, or versions[i] would not match fourVersions[i].
    std::sort(versions.begin(), versions.end());
    ASSERT_EQ(versions.size(), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // With the file gone there is nothing to overwrite and so no question to answer, and a
        // restore that did nothing cannot pass on leftover bytes. The version goes back to
        // four.txt, not to its bracketed name.
        QFile::remove(path);
        const HostRun restored = runHost({"restore", "--versions", hostFolder() + "/" + versions[i].section('\t', 1)});
        EXPECT_EQ(restored.exitCode, 0) << restored.errors.toStdString();
        EXPECT_EQ(readFileBytes(path), world->fourVersions[i].toUtf8());
        expectPausedThenResumed();
    }
}

TEST_F(RoundTrip, RestoresAFileAndAWholeFolderWithBytesTimeAndReadOnlyBit)
{
    const QString f = world->folder;
    const QStringList paths = {f + "/top.txt",     f + "/sub/a.bin",  f + "/sub/b.txt",
                               f + "/sub/deep/c.txt", f + "/sub/key.pem", f + "/sub/run.sh",
                               f + "/sub/deep/__init__.py"};
    // Taken before anything is deleted, so the comparison is with the files as they were backed
    // up, not with values repeated here.
    QMap<QString, FileState> before;
    for (const QString& path : paths)
        before.insert(path, FileState::of(path));
    // Guards the test itself: if a.bin were writable from the start, the read-only comparison
    // below would prove nothing.
    ASSERT_FALSE(before[f + "/sub/a.bin"].writable);

    QFile::remove(f + "/top.txt");
    HostRun run = runHost({"restore", hostFolder() + "/top.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    EXPECT_EQ(FileState::of(f + "/top.txt"), before[f + "/top.txt"]);
    expectPausedThenResumed();

    // Removes the subfolders too, so the restore has to create "sub" and "deep" again before it
    // can put files into them.
    QDir(f + "/sub").removeRecursively();
    run = runHost({"restore", hostFolder() + "/sub"});
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    // The list includes top.txt, restored by the earlier run, so this also shows that restoring
    // "sub" left it alone. Fields are compared one by one so that a failure names the one that
    // differs.
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        const FileState after = FileState::of(path);
        EXPECT_EQ(after.bytes, before[path].bytes);
        EXPECT_EQ(after.modifiedMs, before[path].modifiedMs);
        EXPECT_EQ(after.writable, before[path].writable);
        EXPECT_EQ(after.mode, before[path].mode);
        EXPECT_EQ(after.uid, before[path].uid);
        EXPECT_EQ(after.gid, before[path].gid);
    }
    EXPECT_TRUE(QFileInfo(f + "/sub/deep/__init__.py").isFile());
    // A folder made anew for its files would get a default mode; 0750 has to come from the backup.
    EXPECT_EQ(FileState::of(f + "/sub/deep").mode, 0750u);
    expectNoTemporaryFiles(f);
    expectPausedThenResumed();
}

TEST_F(RoundTrip, DamagedObjectLeavesTheOriginalAndNoTemporaryFile)
{
    const QString path = world->folder + "/damaged.txt";
    // Finds the stored object through the latest entry for this path, so the damage hits the
    // version that the restore will read.
    const QString object = FileStore::objectPath(storeDataDir(world->storeFolder), latestByPath().value(path));
    QByteArray bytes = readFileBytes(object);
    ASSERT_FALSE(bytes.isEmpty());
    // An XOR with a value other than zero always changes the byte, and the length stays the same,
    // so the damage shows in the content and not in the size.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    // The object stays damaged for the rest of the suite, so no other test may count on restoring
    // damaged.txt.
    writeFileBytes(object, bytes);
    // Differs from the backed-up text, so any replacement of the file, whole or partial, would
    // show.
    writeFileBytes(path, "original");

    // The final question (open the log?) is answered No.
    const HostRun run = runHost({"restore", "--overwrite", "all", "--answer", "No", hostFolder() + "/damaged.txt"});
    EXPECT_TRUE(run.errors.contains("1")) << run.errors.toStdString();
    EXPECT_EQ(run.exitCode, 1) << "a restore with a failure ends with 1";
    EXPECT_EQ(readFileBytes(path), "original");
    expectNoTemporaryFiles(world->folder);
    expectPausedThenResumed();
}

// Each failure of a restore or a copy keeps its text and says why under it,
// in the restore log and where a copy's failures are told.
TEST_F(RoundTrip, AFailedRestoreOrCopySaysWhy)
{
    // The immutable flag is needed because mode bits do not stop root from writing into a folder.
    if (!QFileInfo::exists("/usr/bin/chattr"))
        GTEST_SKIP() << "no chattr to make a folder that takes no file";
    const QString path = world->folder + "/sub/b.txt";
    const QString object = FileStore::objectPath(storeDataDir(world->storeFolder), latestByPath().value(path));
    // Kept so that the undo steps can put the object back; the cases after it and the last restore
    // need it whole.
    const QByteArray stored = readFileBytes(object);
    ASSERT_FALSE(stored.isEmpty());
    // Beside the protected folder and not in it, so the copies do not become part of what is
    // backed up.
    const QString copies = world->volume.mountPoint() + "/copies";
    ASSERT_TRUE(QDir().mkpath(copies));
    const auto immutable = [](const QString& folder, bool on) {
        return runCommand("chattr", {on ? "+i" : "-i", folder});
    };
    struct Case {
        const char* what;
        // Tells whether the fault is really in place; the loop asserts this, so a case cannot pass
        // because nothing was broken.
        std::function<bool()> make;
        std::function<void()> undo;
        // One text for two places: the restore log and the error output of the copy must give the
        // same reason.
        QString reason;
    };
    const Case cases[] = {
        {"an object missing from the store", [&] { return QFile::remove(object); },
         [&] { writeFileBytes(object, stored); }, "the object is missing from the store"},
        {"an object whose bytes changed",
         [&] {
             QByteArray damaged = stored;
             // A single byte changes and the length does not, so this case differs from the
             // missing object and has to be found by the checksum.
             damaged[damaged.size() / 3] = static_cast<char>(damaged[damaged.size() / 3] ^ 0x21);
             writeFileBytes(object, damaged);
             return readFileBytes(object) == damaged;
         },
         [&] { writeFileBytes(object, stored); }, "the content did not match its MD5"},
        {"a target folder that takes no file",
         [&] { return immutable(world->folder + "/sub", true) && immutable(copies, true); },
         [&] {
             // Both folders were locked, "sub" as the target of the restore and "copies" as the
             // target of the copy, so both have to be released.
             immutable(world->folder + "/sub", false);
             immutable(copies, false);
         },
         "the target cannot be written"},
    };
    const QString restoreLog = dataFolderPath() + "logs/restore.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFileBytes(path, "original");
        ASSERT_TRUE(c.make());
        const HostRun run = runHost({"restore", "--overwrite", "all", "--answer", "No", hostFolder() + "/sub/b.txt"});
        expectPausedThenResumed();
        const HostRun copy = runHost({"copy", hostFolder() + "/sub/b.txt", "--to", copies});
        // Drops whatever the copy sent, so that the next round's check for pause and resume sees
        // the commands of its own restore.
        serviceCommands();
        // Undone before the results are checked; both runs had to see the fault, so it cannot come
        // earlier.
        c.undo();
        EXPECT_EQ(run.exitCode, 1) << run.errors.toStdString();
        EXPECT_EQ(readFileBytes(path), "original");
        // The whole log is compared, not searched: from the second case on, an entry left from the
        // previous restore would make it too long. The log must therefore start anew with each
        // restore.
        EXPECT_EQ(QString::fromLatin1(readFileBytes(restoreLog)).toStdString(),
                  (path + ",restore failed, please try to restore the file again.\n    reason: " + c.reason + "\n")
                      .toStdString());
        EXPECT_EQ(copy.exitCode, 1) << copy.output.toStdString();
        EXPECT_TRUE(copy.errors.contains("not copied: b.txt: " + c.reason)) << copy.errors.toStdString();
        EXPECT_FALSE(QFileInfo::exists(copies + "/b.txt"));
    }
    // Shows that the undo steps worked, and leaves b.txt with its backed-up content for the tests
    // that follow.
    QFile::remove(path);
    ASSERT_EQ(runHost({"restore", hostFolder() + "/sub/b.txt"}).exitCode, 0);
    serviceCommands();
}

// What a user of the host sees: one progress line per update when the error
// stream is no terminal, no debugging lines, and exit codes that tell usage
// errors apart from failures.
TEST_F(RoundTrip, HostOutputAndExitCodes)
{
    const QString path = world->folder + "/top.txt";
    const QByteArray before = readFileBytes(path);
    // A file that differs from the backup makes the restore ask about overwriting, which is the
    // question the answers are for.
    writeFileBytes(path, "changed");
    // The overwrite question has no button "Maybe": a usage error that
    // leaves the file alone.
    HostRun run = runHost({"restore", "--answer", "Maybe", hostFolder() + "/top.txt"});
    EXPECT_EQ(run.exitCode, 2) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains("--answer Maybe")) << run.errors.toStdString();
    EXPECT_EQ(readFileBytes(path), "changed");
    // Even a run that ends in a usage error had paused the service by then, so it must also resume
    // it.
    expectPausedThenResumed();

    run = runHost({"restore", "--answer", "Yes", hostFolder() + "/top.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
    EXPECT_EQ(readFileBytes(path), before);
    // The error output is captured here and is no terminal, so progress must come as whole lines
    // and not by returning to the start of one.
    EXPECT_FALSE(run.errors.contains('\r')) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains("Calculating files to restore...\n")) << run.errors.toStdString();
    for (const char* debugging : {"change 0x", "refresh:"})
        EXPECT_FALSE(run.errors.contains(debugging)) << run.errors.toStdString();
    expectPausedThenResumed();

    // An unknown command and a bad option value are usage errors and give 2; a well-formed command
    // for a folder that does not exist is a failure and gives 1.
    EXPECT_EQ(runHost({"frobnicate"}).exitCode, 2);
    EXPECT_EQ(runHost({"restore", "--overwrite", "sometimes", hostFolder() + "/top.txt"}).exitCode, 2);
    EXPECT_EQ(runHost({"list", world->volumeName + "/no such folder"}).exitCode, 1);
}

// A signal stops the run between files or inside one: what is there is
// whole, the service goes on. Interrupt, hang-up (a closed terminal) and quit
// cancel the run (exit 130, the host resumes the service itself); a host
// killed outright cannot, and the service ends the pause when the host's
// connection closes.
TEST_F(RoundTrip, InterruptedOrKilledRunLeavesTheServiceRunningAndWholeFiles)
{
    const QString bulk = world->folder + "/bulk";
    const QMap<QString, QByteArray> originals = filesBelow(bulk);
    // The later check that fewer files are there than before needs the full set at the start.
    ASSERT_EQ(originals.size(), 120);
    // Each round ends with a complete restore, which gives the next signal the same starting
    // point.
    for (const int signal : {SIGINT, SIGHUP, SIGQUIT, SIGKILL}) {
        SCOPED_TRACE(::strsignal(signal));
        QDir(bulk).removeRecursively();
        QProcess host;
        // In the sanitizer build, LeakSanitizer's exit-time tracer sometimes
        // crashes on a process interrupted mid-run (a fault of the tracer, not
        // of the host); every other host run still has its leaks checked.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString asan = env.value("ASAN_OPTIONS");
        // Options are separated by colons, so the new one is appended to those already set: "a=1"
        // becomes "a=1:detect_leaks=0", and an empty value gets no leading colon.
        env.insert("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "detect_leaks=0");
        host.setProcessEnvironment(env);
        host.start(hostPath(), {"restore", hostFolder() + "/bulk"});
        ASSERT_TRUE(host.waitForStarted());
        QElapsedTimer timer;
        timer.start();
        // The service logs the pause a moment before it sets the flag.
        QStringList seen;
        // Waits for both signs of the pause, the logged command and the flag. It gives up after 20
        // seconds or as soon as the host has ended, and the assertion below reports that.
        while ((seen.isEmpty() || !engineState().pause) && timer.elapsed() < 20000 &&
               host.state() == QProcess::Running) {
            // Commands are gathered here because reading them removes them; the checks after the
            // signal need the "pause" seen in this loop.
            seen << serviceCommands();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(engineState().pause) << "the host did not pause the service";
        ::kill(static_cast<pid_t>(host.processId()), signal);
        const HostRun run = finishHost(host);
        if (signal == SIGKILL) {
            EXPECT_EQ(run.exitCode, -1);
            // A killed host has no chance to send "resume", so "pause" stands alone, and
            // expectRunning shows that the service went on by itself.
            EXPECT_EQ((seen << serviceCommands()).join(','), "pause");
        } else {
            // 130 is 128 plus 2, the number of SIGINT. The host gives the same code for hang-up
            // and quit, not 129 or 131.
            EXPECT_EQ(run.exitCode, 130) << run.errors.toStdString();
            EXPECT_EQ(commandsUntilResume(seen << serviceCommands()).join(','), "pause,resume");
        }
        expectRunning();

        const QMap<QString, QByteArray> restored = filesBelow(bulk);
        // If every file were there, the run would have finished before the signal and the round
        // would have tested nothing.
        EXPECT_LT(restored.size(), originals.size()) << "the signal came after the run";
        for (auto it = restored.begin(); it != restored.end(); ++it)
            EXPECT_EQ(it.value(), originals.value(it.key())) << it.key().toStdString();
        // SIGKILL cannot be caught, so that host could not have cleaned up, and a temporary file
        // may remain.
        if (signal != SIGKILL)
            expectNoTemporaryFiles(world->folder);

        // The next run restores everything.
        const HostRun again = runHost({"restore", "--overwrite", "none", hostFolder() + "/bulk"});
        EXPECT_EQ(again.exitCode, 0) << again.errors.toStdString();
        // The run was told to overwrite nothing, so files from the stopped run were kept as they
        // were. Equality shows that those were whole and that the missing ones were added.
        EXPECT_EQ(filesBelow(bulk), originals);
        expectPausedThenResumed();
    }
}

// In this process: a bitmap's thumbnail is the file at its home path as it
// is now, and none once that file is gone.
TEST_F(RoundTrip, BitmapThumbnailIsTheFileOnDisk)
{
    // Declared before the folder that holds a pointer to it, so it is destroyed after that folder.
    ScriptedSite site;
    auto top = platform::makeRef<CMorluxNSEFolder>();
    top->SetSite(&site);
    // Asks for folders and files together and returns the first child with this exact name, or an
    // empty reference, which the callers assert on before going a level deeper.
    auto child = [](CNSEFolder& folder, const QString& name) -> platform::Ref<CNSEItem> {
        std::vector<platform::Ref<CNSEItem>> items;
        folder.listChildren(platform::SHCONTF_FOLDERS | platform::SHCONTF_NONFOLDERS, items);
        for (const platform::Ref<CNSEItem>& item : items)
            if (item->GetName() == name)
                return item;
        return {};
    };
    // Cuts the leading "Morlux Tarvik" and keeps everything after the first slash, including the
    // slashes of the mount point inside the volume's name.
    platform::Ref<CNSEItem> volume = child(*top, world->volumeName.section('/', 1));
    ASSERT_TRUE(volume);
    // The cast is not checked at run time. It relies on the assertion above and on this entry
    // being a folder.
    platform::Ref<CNSEItem> data = child(static_cast<CNSEFolder&>(*volume), "data");
    ASSERT_TRUE(data);
    platform::Ref<CNSEItem> picture = child(static_cast<CNSEFolder&>(*data), "pic.bmp");
    platform::Ref<CNSEItem> text = child(static_cast<CNSEFolder&>(*data), "top.txt");
    ASSERT_TRUE(picture && text);
    const auto thumbnail = picture->GetThumbnail(96, 64);
    ASSERT_TRUE(thumbnail.has_value());
    // The source is the file in the protected folder, not the object in the store, which is why
    // deleting the file below takes the thumbnail away.
    EXPECT_EQ(thumbnail->sourcePath, world->folder + "/pic.bmp");
    EXPECT_EQ(thumbnail->width, 96);
    EXPECT_FALSE(text->GetThumbnail(96, 64).has_value());
    const QByteArray bytes = readFileBytes(world->folder + "/pic.bmp");
    QFile::remove(world->folder + "/pic.bmp");
    // The same item is asked again, so the answer must come from the disk at each call and not
    // from the first result.
    EXPECT_FALSE(picture->GetThumbnail(96, 64).has_value());
    // Puts the picture back, because the folder is shared by the whole suite and the listing test
    // expects pic.bmp.
    writeFileBytes(world->folder + "/pic.bmp", bytes);
}

}  // namespace
