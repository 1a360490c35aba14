// The OK button: a fresh machine root gets a store id, its settings and a
// pass phrase shown once, and the service then backs up to that store; a
// second machine root against the same account recovers the catalog (the
// pass phrase asked and checked), the service rescans every volume and the
// command-line host restores a file the first root backed up. Broken or
// unreadable copies in the store never replace anything.

#include "foundation/MorluxException.h"
#include "options/CMorluxOptionsApp.h"
#include "foundation/Registry.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/DeflateSource.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/TextStreams.h"
#include "platform/RegistryStore.h"
#include "service/BackupEngine.h"
#include "service/CmdServer.h"
#include "service/DemoSetup.h"
#include "setup/LocalDatabases.h"
#include "setup/RecoveryFolder.h"
#include "setup/SetupTexts.h"
#include "setup/StoreIdWriter.h"
#include "storage/AccountKey.h"
#include "storage/FileStore.h"
#include "storage/StoreFactory.h"
#include "storage/StoreInfo.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/restore/HostProcess.h"
#include "tests/restore/RestoreTestSupport.h"
#include "tests/setup/SetupTestSupport.h"
#include "tests/support/S3rverProcess.h"
#include "tests/support/SmbServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryAccounts.h"
#include "tests/support/TestUser.h"
#include "foundation/AccessGrant.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <memory>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace enginetest;
using namespace setuptest;

namespace {

QString text(const char* value) { return QString::fromLatin1(value); }

// A message box is reduced to the first 24 characters of its text, while the other windows keep
// their kind, such as "notice", "question" or "question-again". A whole run can then be compared
// with one expected list, in the order the windows appeared.
QStringList kindsOf(const std::vector<Seen>& seen)
{
    QStringList kinds;
    for (const Seen& s : seen)
        kinds << (s.kind == "box" ? s.text.left(24) : s.kind);
    return kinds;
}

// The cut must stay the same length as in kindsOf, or no box would match its expected text. Two
// messages with the same first 24 characters look alike here, so tests that must tell such
// messages apart compare the full text as well.
QString shortText(const char* message) { return text(message).left(24); }

// The names cover download copies, SQLite's side files and the recovery folder. Hidden is needed
// because .recovery-* starts with a dot, and Dirs because it is a folder; without them a forgotten
// one would go unnoticed.
QStringList leftovers()
{
    return QDir(dbsDir()).entryList({"*.restore", "*-journal", "*-wal", "*-shm", ".recovery-*"},
                                    QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Presses OK with the script answering and tells whether the dialog closed.
std::vector<Seen> pressOkWith(CMorluxSetupDlg& dialog, ModalScript& script)
{
    // The press happens inside run, so the answers must be queued before this call and in the
    // order the windows will open. The result is the list of windows met; whether the dialog
    // closed is read from dialog.result() afterwards.
    return script.run([&] { pressOk(dialog); });
}

TEST(SetupSave, AFreshRootBacksUpAndASecondRootRecoversTheCatalog)
{
    TempUserConfig user;
    LoopVolume volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 64);
    SKIP_UNLESS_VOLUME(volume);
    S3rverProcess server;
    if (!server.available())
        GTEST_SKIP() << server.whyNot().toStdString();
    // The engine state is shared by the whole process, so flags an earlier test left behind are
    // cleared before the passes below depend on them.
    engineState().stop = false;
    engineState().pause = false;
    const QString folder = volume.mountPoint() + "/data";
    const QByteArray report = compressibleBytes(20000, 3);
    writeFileBytes(folder + "/report.txt", report);
    writeFileBytes(folder + "/sub/notes.txt", "notes");

    // These outlive the first root on purpose: the second root has to end up with the same phrase
    // and id, and it is asked for the phrase on the way.
    QString firstPhrase;
    QString firstId;
    {
        // The enclosing block ends this root before the second is made, so only the store and the
        // volume carry over between the two machines.
        TempMachineRoot first;
        CMorluxSetupDlg dialog;
        dialog.show();
        typeAccount(dialog, S3rverProcess::kAccessKeyId, S3rverProcess::kSecretKey, server.hostSetting());
        ModalScript script;
        script.closeNotice();
        script.pressBox(QMessageBox::Ok);
        const auto seen = pressOkWith(dialog, script);
        // The list is asserted rather than expected because seen[0] is read below, and an empty
        // list would make that access invalid.
        ASSERT_EQ(kindsOf(seen), (QStringList{"notice", shortText(setuptext::kSaved)}));
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        firstId = readStoreId();
        firstPhrase = readDataPassPhrase();
        EXPECT_EQ(seen[0].text, firstPhrase) << "the notice shows the installation's pass phrase";
        EXPECT_NE(firstPhrase, defaultDataPassPhrase());
        EXPECT_EQ(QGuiApplication::clipboard()->text(), firstPhrase) << "the copy button copies it";
        StoreSettings saved;
        saved.readStoreSettings();
        EXPECT_EQ(saved.storeType, "S3");
        EXPECT_EQ(saved.s3User, S3rverProcess::kAccessKeyId);
        EXPECT_EQ(saved.s3Secret, S3rverProcess::kSecretKey);
        EXPECT_EQ(saved.s3Host, server.hostSetting());

        // The service backs up to the store the setup chose.
        QString error;
        ASSERT_TRUE(protectFolder(folder, &error)) << error.toStdString();
        BackupEngine engine;
        engine.backupPass(1);
        // Work of the pass can still be running on the global thread pool, so the pending rows are
        // counted only after the pool has drained.
        QThreadPool::globalInstance()->waitForDone();
        EXPECT_EQ(pendingRows(), 0);
        const QStringList stored = latestByPath().keys();
        EXPECT_TRUE(stored.contains(folder + "/report.txt")) << stored.join(' ').toStdString();
        // The store information is looked up by account key, not by store id. A second machine
        // knows only the account, so this record is what leads it to the id and the database
        // copies; without it the rest of the test has nothing to recover.
        const StoreInfo info = StoreFactory::instance().getStore()->readStoreInfo(currentAccountKey());
        ASSERT_EQ(info.storeId, firstId) << "the pass left no store information";
    }
    // With the source gone, the comparison at the end of the test can succeed only if the host
    // brings the file back from the store.
    QFile::remove(folder + "/report.txt");

    // A new machine: the same account finds this computer's data.
    TempMachineRoot second;
    CMorluxSetupDlg dialog;
    dialog.show();
    typeAccount(dialog, S3rverProcess::kAccessKeyId, S3rverProcess::kSecretKey, server.hostSetting());
    engineState().pause = true;  // as a Cancel in an earlier progress window leaves it
    ModalScript script;
    // The answers follow the recovery path: Yes to recovering, a wrong phrase, the right phrase,
    // then OK on the saved box. The wrong one comes first so that the check and the second
    // question are both exercised.
    script.pressBox(QMessageBox::Yes);
    script.answerPhrase("not the phrase");
    script.answerPhrase(firstPhrase);
    script.pressBox(QMessageBox::Ok);
    const auto seen = pressOkWith(dialog, script);
    ASSERT_EQ(kindsOf(seen), (QStringList{shortText(setuptext::kRecoverQuestion), "question", "question-again",
                                          shortText(setuptext::kSaved)}));
    EXPECT_EQ(seen[0].icon, QMessageBox::Question);
    // The first question opens with an empty field. The second must hold the rejected answer, so
    // that a typing mistake can be corrected instead of typed again.
    EXPECT_EQ(seen[1].text, "");
    EXPECT_EQ(seen[2].text, "not the phrase") << "the wrong answer was not kept for correcting";
    EXPECT_EQ(readStoreId(), firstId);
    EXPECT_EQ(readDataPassPhrase(), firstPhrase);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
    {
        DbReader catalog(catalogDbPath());
        // Comparing the reset rows with all rows requires every volume to be reset. An empty table
        // would also pass as 0 equal to 0, which is why the next check asks for at least one row.
        EXPECT_EQ(catalog.number("SELECT count(*) FROM vol_info WHERE full_scan_done='n' AND current_jid=0 AND "
                                 "label='Tarvik-Restored'"),
                  catalog.number("SELECT count(*) FROM vol_info"));
        EXPECT_GT(catalog.number("SELECT count(*) FROM vol_info"), 0);
        // A recovered history must not carry on from the first machine's positions; next_usn of 0
        // goes together with full_scan_done 'n' in making the volumes be scanned from the start.
        EXPECT_EQ(catalog.number("SELECT count(*) FROM history WHERE next_usn<>0"), 0);
    }
    EXPECT_TRUE(QFileInfo(optionsDbPath()).isFile());

    // The service rescans every volume and carries on with the same store.
    engineState().pause = false;
    // The server is started before the pass and stays up through the host runs below; it is
    // stopped only after the last of them.
    CmdServer commands;
    commands.start();
    {
        BackupEngine engine;
        engine.backupPass(1);
        QThreadPool::globalInstance()->waitForDone();
    }
    {
        DbReader catalog(catalogDbPath());
        EXPECT_EQ(catalog.number("SELECT count(*) FROM vol_info WHERE full_scan_done<>'y'"), 0)
            << "a volume was not scanned again";
    }

    // And the host restores what the first root backed up.
    const HostRun registered = runHost({"register"});
    ASSERT_EQ(registered.exitCode, 0) << registered.errors.toStdString() << registered.output.toStdString();
    const QStringList volumes = runHost({"list", "Morlux Tarvik"}).output.split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(volumes.isEmpty());
    QString hostVolume;
    // Each line is split at its first tab and all that follows is taken as the name, so "a\tdisk"
    // would give "disk". The volume is recognised by its mount point because its name is not known
    // beforehand.
    for (const QString& line : volumes)
        if (line.contains(volume.mountPoint()))
            hostVolume = line.section('\t', 1);
    ASSERT_FALSE(hostVolume.isEmpty()) << volumes.join('|').toStdString();
    const HostRun restored = runHost({"restore", "Morlux Tarvik/" + hostVolume + "/data/report.txt"});
    EXPECT_EQ(restored.exitCode, 0) << restored.errors.toStdString();
    EXPECT_EQ(readFileBytes(folder + "/report.txt"), report);
    // The stop flag is raised before the server is stopped and lowered afterwards, since a flag
    // left on would reach later tests in the same process.
    engineState().stop = true;
    commands.stop();
    engineState().stop = false;
}

// A catalog database made the way the service makes its own, with one
// volume and its history.
QByteArray catalogBytes(const QString& storeId)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("catalog.db3");
    {
        // The connection and its query live in a block of their own because Qt wants every object
        // using a connection destroyed before removeDatabase is called. The name keeps it apart
        // from the default connection.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "catalog-maker");
        db.setDatabaseName(path);
        db.open();
        QSqlQuery query(db);
        // The row values are chosen to differ from what a repair leaves: next_usn 777,
        // full_scan_done 'y', label 'disk' and current_jid 5. After a repair these read 0, 'n',
        // 'Tarvik-Restored' and 0, so a copy that was merely moved into place is noticed.
        for (const char* statement :
             {"CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, next_usn INTEGER DEFAULT 0, volid "
              "VARCHAR(24),last_protection TIMESTAMP,UNIQUE(volid))",
              "CREATE TABLE vol_info (id INTEGER PRIMARY KEY, volid VARCHAR(32) UNIQUE,drive VARCHAR(4),label "
              "VARCHAR(16), full_scan_done VARCHAR(1) DEFAULT 'n',last_snapshot_time TIMESTAMP,last_snapshot_guid "
              "VARCHAR(40),snapshot_state VARCHAR(16) DEFAULT 'deleted', frn INTEGER NOT NULL, current_jid INTEGER "
              "DEFAULT -1)",
              "CREATE TABLE store_id (id INTEGER PRIMARY KEY, storeid VARCHAR(32) UNIQUE)",
              "INSERT INTO history (next_usn, volid) VALUES (777, 'v1')",
              "INSERT INTO vol_info (volid, drive, label, full_scan_done, frn, current_jid) VALUES ('v1', '/', "
              "'disk', 'y', 2, 5)"})
            query.exec(statement);
        query.exec(QStringLiteral("INSERT INTO store_id (storeid) VALUES ('%1')").arg(storeId));
        db.close();
    }
    QSqlDatabase::removeDatabase("catalog-maker");
    // The file is read only after the connection is closed, so the bytes hold all that was written
    // to the database.
    return readFileBytes(path);
}

// Pulls the bytes through the compressor into memory, giving the form in which database copies lie
// in the store. Object names are the MD5 of these compressed bytes, not of the database itself.
QByteArray deflatedOf(const QByteArray& bytes)
{
    DeflateSource source(std::make_unique<TextSource>(bytes));
    TextSink sink;
    source.pumpTo(sink);
    return sink.bytes();
}

// Writes the bytes into the folder store under the name given.
void putObject(FileStore& store, const QString& name, const QByteArray& bytes)
{
    // The file is written directly instead of through storeData, so the name and the bytes need
    // not agree. The damaged-copy cases below rely on that.
    const QString path = FileStore::objectPath(store.dataDir(), name);
    writeFileBytes(path, bytes);
}

// Each case puts a different catalog object in the store and runs the same recovery. A whole copy
// must be taken and repaired; a damaged or missing one must leave no catalog, no store id and an
// unaccepted dialog.
TEST(SetupSave, ACatalogCopyThatIsNotWholeNeverReplacesAnything)
{
    const QString id = newStoreId();
    const QByteArray goodCatalog = deflatedOf(catalogBytes(id));
    const QByteArray options = deflatedOf(catalogBytes(id));
    struct Case {
        const char* what;
        // Puts the case's object in the store, if it has one, and returns the name to record. The
        // name is returned separately because in some cases it does not fit the bytes or no object
        // exists.
        std::function<QString(FileStore&)> catalogToken;  // the object the store information names
        bool recovers;
    };
    const Case cases[] = {
        {"a whole copy", [&](FileStore& s) { putObject(s, md5Hex(goodCatalog), goodCatalog); return md5Hex(goodCatalog); }, true},
        {"bytes that are not the object's name",
         [&](FileStore& s) {
             QByteArray other = goodCatalog;
             // One byte in the middle is changed and the length stays the same. XOR with a
             // non-zero value always alters the byte, 0x00 becoming 0x55 for instance, so the MD5
             // no longer matches the name it is stored under.
             other[other.size() / 2] = char(other[other.size() / 2] ^ 0x55);
             putObject(s, md5Hex(goodCatalog), other);
             return md5Hex(goodCatalog);
         },
         false},
        {"a zlib stream cut short (its name matches)",
         [&](FileStore& s) {
             // The name is computed from the shortened bytes, so a comparison of digests passes. A
             // zlib stream ends in a four-byte checksum; losing nine bytes removes that and the
             // end of the data, so only unpacking to the end can show the damage.
             const QByteArray cut = goodCatalog.left(goodCatalog.size() - 9);
             putObject(s, md5Hex(cut), cut);
             return md5Hex(cut);
         },
         false},
        {"a missing object", [&](FileStore&) { return md5Hex("nothing"); }, false},
    };
    for (const Case& c : cases) {
        // The root and the store folder are new for each case, so a store id or catalog left by
        // the successful case cannot hide a failure in the next.
        TempMachineRoot root;
        QTemporaryDir storeFolder;
        // With this flag set, a folder on the computer's own disk is accepted as a NAS store
        // without a question, which is why no such question appears in the expected lists.
        writeNasLocalFolder(true);
        FileStore store(storeFolder.path(), storeFolderName(id));
        ASSERT_TRUE(store.init());
        // The options object goes in before the case's own. Both databases are built by the same
        // statements and can share one MD5 name, and then the case's altered bytes must be the
        // ones left under it.
        putObject(store, md5Hex(options), options);
        StoreInfo info;
        info.storeId = id;
        info.catalogToken = c.catalogToken(store);
        info.optionsToken = md5Hex(options);
        info.hostName = "first";
        info.catalogSize = 4096;
        ASSERT_TRUE(store.saveStoreInfo(storeFolder.path(), info));

        CMorluxSetupDlg dialog;
        dialog.show();
        choose(dialog, "1005");
        typeAccount(dialog, "", "", storeFolder.path());
        ModalScript script;
        // Only the answers are queued here. In the failing cases the closing error box has none,
        // yet it is still recorded in what was seen.
        script.pressBox(QMessageBox::Yes);
        if (c.recovers) {
            script.closeNotice();  // nothing stored yet: this installation's own phrase
            script.pressBox(QMessageBox::Ok);
        }
        const auto seen = pressOkWith(dialog, script);
        const QString catalog = localdbs::catalogPath("NAS", id);
        if (c.recovers) {
            EXPECT_EQ(kindsOf(seen), (QStringList{shortText(setuptext::kRecoverQuestion), "notice",
                                                  shortText(setuptext::kSaved)}))
                << c.what;
            EXPECT_EQ(readStoreId(), id);
            DbReader recovered(catalog);
            // The copy held 777 and 5 in these two columns, so zeros show that the catalog was
            // repaired and not just unpacked.
            EXPECT_EQ(recovered.number("SELECT next_usn FROM history"), 0);
            EXPECT_EQ(recovered.number("SELECT current_jid FROM vol_info"), 0);
        } else {
            EXPECT_EQ(kindsOf(seen), (QStringList{shortText(setuptext::kRecoverQuestion), shortText(setuptext::kNotRestored)}))
                << c.what;
            EXPECT_EQ(seen.back().icon, QMessageBox::Critical) << c.what;
            EXPECT_FALSE(QFileInfo::exists(catalog)) << c.what;
            // Reading the id throws when there is none. That matters because an id written before
            // the recovery failed would tie this machine to a store whose catalog it does not
            // have.
            EXPECT_THROW(readStoreId(), MorluxException) << c.what << ": a store id was written";
            EXPECT_NE(dialog.result(), QDialog::Accepted) << c.what;
        }
        // Checked for both outcomes: a failed recovery has to clear away its downloads just as a
        // successful one does.
        EXPECT_TRUE(leftovers().isEmpty()) << c.what << ": " << leftovers().join(' ').toStdString();
    }
}

// Only the catalog has a recovered copy here, so the repair must replace that one database with
// its side files and leave the options database beside it untouched.
TEST(SetupSave, RepairReplacesOnlyTheCompanionsOfRecoveredDatabases)
{
    TempMachineRoot root;
    const QString id = newStoreId();
    const QString catalog = localdbs::catalogPath("S3", id);
    const QString options = localdbs::optionsPath("S3", id);
    // The recovery folder is made inside dbs/, so dbs/ has to exist first.
    QDir().mkpath(dbsDir());
    const RecoveryFolder copies;
    ASSERT_TRUE(copies.made());
    writeFileBytes(copies.copyOf(catalog), catalogBytes(id));
    writeFileBytes(options, catalogBytes(id));  // kept: no copy of it was recovered
    // SQLite ties a journal or WAL to its database by file name alone. Old ones beside a replaced
    // catalog could be applied to the new file and damage it, while removing those of a database
    // that is kept could lose its latest changes.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        writeFileBytes(catalog + suffix, "stale");
        writeFileBytes(options + suffix, "live");
    }
    ASSERT_TRUE(localdbs::repairDBs(catalog, options, copies));
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        EXPECT_FALSE(QFileInfo::exists(catalog + suffix)) << suffix << " of the replaced catalog stayed";
        EXPECT_EQ(readFileBytes(options + suffix), "live") << suffix << " of the kept options database went";
    }
    // The copy must have been moved to the catalog's name, not duplicated, so nothing remains in
    // the recovery folder under its name.
    EXPECT_FALSE(QFileInfo::exists(copies.copyOf(catalog)));
    DbReader recovered(catalog);
    EXPECT_EQ(recovered.number("SELECT next_usn FROM history"), 0);
    // value(0) is the first row, or an empty list when there is none, so a lost volume row fails
    // the comparison instead of crashing the test.
    EXPECT_EQ(recovered.rows("SELECT full_scan_done, label, current_jid FROM vol_info").value(0),
              (QVariantList{"n", "Tarvik-Restored", 0}));
}

TEST(SetupSave, ALocalOptionsDatabaseOfTheIdIsFoundUnderAnotherNameAndRenamed)
{
    TempMachineRoot root;
    QDir().mkpath(dbsDir());
    const QString wanted = newStoreId();
    const QString newer = newStoreId();
    // The wanted id's databases under an old name, and a newer pair of another id.
    writeFileBytes(dbsDir() + "old.S3.opt.Tarvik.db3", catalogBytes(wanted));
    writeFileBytes(dbsDir() + "old.S3.Tarvik.db3", catalogBytes(wanted));
    {
        // The file is dated back three days so that the pair of the other id counts as the newest.
        // Qt sets a file's time only while the file is open, hence the open before it.
        QFile old(dbsDir() + "old.S3.opt.Tarvik.db3");
        ASSERT_TRUE(old.open(QIODevice::ReadWrite));
        old.setFileTime(QDateTime::currentDateTime().addDays(-3), QFileDevice::FileModificationTime);
    }
    writeFileBytes(localdbs::optionsPath("S3", newer), catalogBytes(newer));
    writeFileBytes(localdbs::catalogPath("S3", newer), catalogBytes(newer));
    // Written last and therefore the newest options database in the folder, but of type NAS: a
    // search for S3 must pass over it.
    writeFileBytes(dbsDir() + "x.NAS.opt.Tarvik.db3", catalogBytes(newStoreId()));  // another store type

    // An empty id accepts any database of the type and the newest wins. This is asked before the
    // search by id, which renames files.
    EXPECT_EQ(localdbs::findLocalStoreId("S3", QString()), newer) << "the newest database of the type";
    // The file name says nothing about the id, so the match has to come from the store_id table
    // inside. Finding it also moves both databases to the names that belong to the id.
    EXPECT_EQ(localdbs::findLocalStoreId("S3", wanted), wanted);
    EXPECT_TRUE(QFileInfo::exists(localdbs::optionsPath("S3", wanted)));
    EXPECT_TRUE(QFileInfo::exists(localdbs::catalogPath("S3", wanted)));
    EXPECT_FALSE(QFileInfo::exists(dbsDir() + "old.S3.opt.Tarvik.db3"));
    EXPECT_EQ(localdbs::findLocalStoreId("S3", newStoreId()), "") << "no database of that id";
}

// A member of the administrators group (ADMIN_GROUP) who may write into
// dbs/, as the options database's grant lets the group; skipped() says why
// the test cannot run.
class DbsMember {
public:
    // Stops at the first step that fails and leaves the reason in why_; an empty why_ means the
    // member can be used. dbs/ must already exist, since access to it is granted here.
    DbsMember(const TempMachineRoot& root)
    {
        if (::geteuid() != 0 || !accounts_.made()) {
            why_ = "needs root and groupadd/useradd to make a member of the administrators group";
            return;
        }
        RegistryKey key;
        // The group is entered as ADMIN_GROUP before it is granted access to dbs/, and the grant
        // is not tried when the entry could not be written.
        if (key.create() != 0 || key.writeText("ADMIN_GROUP", accounts_.group) != 0 ||
            grantAccess(dbsDir(), accounts_.group) != 0) {
            why_ = "cannot open dbs/ to the test's group";
            return;
        }
        ::chmod(QFile::encodeName(root.path()).constData(), 0755);
        TestUser::letThrough(dbsDir() + "x");
    }
    QString skipped() const { return why_; }
    uid_t uid() const { return accounts_.uidOf(accounts_.member); }

    // Runs body as the member, with the group, in a child; its exit code.
    int run(const std::function<int()>& body) const
    {
        // The ids are looked up before the child is started, so the child has only to switch to
        // them and run the body. 65534 stands in when the system has no group called nogroup.
        const uid_t member = uid();
        const gid_t admins = accounts_.groupId();
        const gid_t nogroup = ::getgrnam("nogroup") ? ::getgrnam("nogroup")->gr_gid : 65534;
        return runInChild([&] {
            // The groups must be changed before the user, because after setresuid the process no
            // longer has the right to change them. Real, effective and saved ids are all set, so
            // root cannot be regained. The exit code 124 keeps a failed switch apart from the
            // body's own 0 or 1.
            if (::setgroups(1, &admins) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
                ::setresuid(member, member, member) != 0)
                return 124;
            return body();
        });
    }
    // Writes a file as the member.
    bool plant(const QString& path, const QByteArray& bytes) const
    {
        // Succeeds only if the file opened and every byte was accepted. The file then belongs to
        // the member, which is what the tests' owner checks look for.
        return run([&] {
                   QFile file(path);
                   return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() ? 0 : 1;
               }) == 0;
    }
    bool plantLink(const QString& path, const QString& target) const
    {
        // Creating a symbolic link needs write access to the folder only, not to the target, so a
        // member can point one at a file that only root may open.
        return run([&] { return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()); }) ==
               0;
    }

private:
    TemporaryAccounts accounts_;
    QString why_;
};

// Uses lstat so that a link is described itself and not the file it points to. A missing path
// leaves the struct zeroed, and its owner then reads as 0 like root's, so an owner check needs an
// inode or file type check beside it.
struct stat lstatOf(const QString& path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

// Pressing OK without changes looks for this computer's databases of the
// store's id: a newer pair a member put in dbs/ under another name, naming
// that id, is not renamed over root's catalog and options database.
TEST(SetupSave, AMembersNewerPairInDbsIsNotTakenForThisComputersDatabases)
{
    TempMachineRoot root;
    QDir().mkpath(dbsDir());
    // Made after dbs/, because its constructor grants the group access to that folder.
    DbsMember member(root);
    if (!member.skipped().isEmpty())
        GTEST_SKIP() << member.skipped().toStdString();
    const QString id = newStoreId();
    const QString catalog = localdbs::catalogPath("NAS", id);
    const QString options = localdbs::optionsPath("NAS", id);
    writeFileBytes(catalog, catalogBytes(id));
    writeFileBytes(options, catalogBytes(id));
    // Root's pair is dated back three days, so the member's files, written afterwards, are the
    // newest. A search going by date alone would choose them.
    for (const QString& path : {catalog, options}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.setFileTime(QDateTime::currentDateTime().addDays(-3), QFileDevice::FileModificationTime);
    }
    // Both pairs hold the same kind of content, so reading the databases would not reveal a swap.
    // A rename over a file brings in another inode, and that is what is compared later.
    const ino_t catalogInode = lstatOf(catalog).st_ino;
    const ino_t optionsInode = lstatOf(options).st_ino;
    ASSERT_TRUE(member.plant(dbsDir() + "planted.NAS.opt.Tarvik.db3", catalogBytes(id)));
    ASSERT_TRUE(member.plant(dbsDir() + "planted.NAS.Tarvik.db3", catalogBytes(id)));

    // All the databases name the same id, so the returned value would be right even if the
    // member's pair had been taken. These calls mainly give the search its chance to rename; the
    // inode and owner checks decide.
    EXPECT_EQ(localdbs::findLocalStoreId("NAS", id), id);
    EXPECT_EQ(localdbs::findLocalStoreId("NAS", QString()), id);
    EXPECT_EQ(lstatOf(catalog).st_ino, catalogInode) << "root's catalog was replaced by the member's";
    EXPECT_EQ(lstatOf(options).st_ino, optionsInode) << "root's options database was replaced by the member's";
    EXPECT_EQ(lstatOf(catalog).st_uid, 0u);
    EXPECT_EQ(lstatOf(options).st_uid, 0u);
    EXPECT_TRUE(QFileInfo::exists(dbsDir() + "planted.NAS.opt.Tarvik.db3"));
}

// The recovery downloads the copies into a folder of the setup's own: what
// a member put at the copies' names in dbs/ beforehand (a link to a file of
// root's, a database of its own) is neither written through nor renamed
// over the databases.
TEST(SetupSave, TheRecoveryTakesOnlyTheCopiesItDownloadedItself)
{
    const QString id = newStoreId();
    const QByteArray catalogObject = deflatedOf(catalogBytes(id));
    // The 512 trailing zero bytes give the options object an MD5 of its own. Without them both
    // copies could have the same bytes and fall together into one object.
    const QByteArray optionsObject = deflatedOf(catalogBytes(id) + QByteArray(512, '\0'));
    TempMachineRoot root;
    QDir().mkpath(dbsDir());
    DbsMember member(root);
    if (!member.skipped().isEmpty())
        GTEST_SKIP() << member.skipped().toStdString();
    QTemporaryDir storeFolder;
    writeNasLocalFolder(true);
    FileStore store(storeFolder.path(), storeFolderName(id));
    ASSERT_TRUE(store.init());
    putObject(store, md5Hex(catalogObject), catalogObject);
    putObject(store, md5Hex(optionsObject), optionsObject);
    StoreInfo info;
    info.storeId = id;
    info.catalogToken = md5Hex(catalogObject);
    info.optionsToken = md5Hex(optionsObject);
    info.hostName = "first";
    info.catalogSize = 4096;
    ASSERT_TRUE(store.saveStoreInfo(storeFolder.path(), info));
    const QString catalog = localdbs::catalogPath("NAS", id);
    const QString options = localdbs::optionsPath("NAS", id);
    const QString elsewhere = root.path("/elsewhere");
    writeFileBytes(elsewhere, "root's own file");
    ::chmod(QFile::encodeName(elsewhere).constData(), 0600);
    // Two different traps lie at the expected download names. Writing to the catalog's would
    // follow the link and overwrite root's file, and renaming the options one into place would
    // make the member's file the database.
    ASSERT_TRUE(member.plantLink(catalog + ".restore", elsewhere));
    ASSERT_TRUE(member.plant(options + ".restore", "the member's options"));

    CMorluxSetupDlg dialog;
    dialog.show();
    choose(dialog, "1005");
    typeAccount(dialog, "", "", storeFolder.path());
    ModalScript script;
    script.pressBox(QMessageBox::Yes);
    script.closeNotice();
    script.pressBox(QMessageBox::Ok);
    const auto seen = pressOkWith(dialog, script);
    EXPECT_EQ(kindsOf(seen),
              (QStringList{shortText(setuptext::kRecoverQuestion), "notice", shortText(setuptext::kSaved)}));
    EXPECT_EQ(readFileBytes(elsewhere), "root's own file") << "the download was written through the member's link";
    for (const QString& path : {catalog, options}) {
        SCOPED_TRACE(path.toStdString());
        // A regular file owned by root with a single link is one the setup wrote itself: a
        // symbolic link fails the type check, a planted file the owner check, and a file with a
        // second name elsewhere the link count.
        const struct stat st = lstatOf(path);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "a link took the database's name";
        EXPECT_EQ(st.st_uid, 0u) << "a file of the member's took the database's name";
        EXPECT_EQ(st.st_nlink, 1u);
    }
    // The length is given because the SQLite header is 15 characters and a zero byte, 16 in all.
    // The member's planted text fails this comparison.
    EXPECT_EQ(readFileBytes(options).left(16), QByteArray("SQLite format 3\0", 16));
    DbReader recovered(catalog);
    EXPECT_EQ(recovered.number("SELECT next_usn FROM history"), 0);
    // Only the recovery folder is looked for, not everything leftovers() lists, because the
    // member's own .restore files may still be lying in dbs/.
    EXPECT_TRUE(QDir(dbsDir()).entryList({".recovery-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
}

TEST(SetupSave, AStoreThatCannotTellWhetherItHoldsTheRecordIsNotTakenForAnEmptyOne)
{
    TempMachineRoot root;
    SmbServer server;
    SKIP_UNLESS_SMB(server);
    StoreSettings settings;
    settings.storeType = "NAS";
    settings.nasUser = server.user();
    settings.nasPassword = server.password();
    settings.nasHost = server.url("backups");
    const std::shared_ptr<IStore> store = makeStoreOf(settings, newStoreId());
    ASSERT_TRUE(store && store->init());
    // The two results must stay apart: 2 is the answer of a reachable share without the record, 0
    // that of a share that could not be asked. Taking 0 for 2 would treat a store holding backups
    // as an empty one.
    EXPECT_EQ(store->storeInfoExists("account"), 2);
    // The share goes away after the store has connected, so the failure arises in the question
    // itself and not in init.
    ASSERT_TRUE(server.stop());
    EXPECT_EQ(store->storeInfoExists("account"), 0) << "a share gone away reads as no record";
}

TEST(SetupSave, ASettingsWriteThatFailsIsShownAndTheDialogStays)
{
    TempMachineRoot root;
    S3rverProcess server;
    if (!server.available())
        GTEST_SKIP() << server.whyNot().toStdString();
    engineState().pause = false;
    // The settings key cannot be made: a file holds its place.
    const QString key = platform::registryHivePath(platform::RegistryHive::LocalMachine) + "/SOFTWARE/MorluxTarvik";
    // The registry is kept as a tree of files, so a plain file at the key's path prevents the key
    // from being created there, even for root.
    writeFileBytes(key, "in the way");
    CMorluxSetupDlg dialog;
    dialog.show();
    typeAccount(dialog, S3rverProcess::kAccessKeyId, S3rverProcess::kSecretKey, server.hostSetting());
    ModalScript script;
    const auto seen = pressOkWith(dialog, script);
    ASSERT_FALSE(seen.empty());
    // Only the last window is compared, since others may open before the write fails. The
    // assertion above keeps back() from being called on an empty list.
    EXPECT_EQ(seen.back().text, text(setuptext::kNotWritten));
    EXPECT_EQ(seen.back().icon, QMessageBox::Critical);
    EXPECT_FALSE(kindsOf(seen).contains(shortText(setuptext::kSaved))) << "a failed save was reported as saved";
    EXPECT_NE(dialog.result(), QDialog::Accepted);
}

TEST(SetupSave, TheStoreIdIsMadeOnceAndKept)
{
    TempMachineRoot root;
    const QString a = newStoreId();
    const QString b = newStoreId();
    EXPECT_NE(a, b);
    EXPECT_TRUE(isValidStoreId(a) && isValidStoreId(b));
    EXPECT_EQ(storeid::readStoreIdOrEmpty(), "");
    const QString made = storeid::getOrCreateStoreId();
    EXPECT_TRUE(isValidStoreId(made));
    EXPECT_EQ(storeid::getOrCreateStoreId(), made);
    EXPECT_EQ(storeid::readStoreIdOrEmpty(), made);
    EXPECT_NE(readDataPassPhrase(), defaultDataPassPhrase()) << "a first store id comes with a phrase of its own";

    // A value that is not an id is never used: it is replaced.
    RegistryKey key;
    ASSERT_EQ(key.openOrCreate(QString::fromLatin1(settings::kStoreIdKey)), 0);
    // Store ids become part of the database file names, so a value with path parts in it must be
    // rejected rather than used to build a path.
    ASSERT_EQ(key.writeText("STORE_ID", "../../etc"), 0);
    key.close();
    EXPECT_EQ(storeid::readStoreIdOrEmpty(), "");
    const QString replaced = storeid::getOrCreateStoreId();
    EXPECT_TRUE(isValidStoreId(replaced));
    // The earlier id was overwritten by the bad value and cannot be recovered from it, so the
    // replacement is a newly made one.
    EXPECT_NE(replaced, made);
}

// Puts a catalog and an options copy in the store, and the information that
// names them under the account, as the service leaves them.
void leaveCopies(IStore& store, const QString& account, const QString& id, const QByteArray& catalog,
                 const QByteArray& options)
{
    // Each copy gets a source of its own, as a source is used up by reading. The hexadecimal MD5
    // is the name that the store information refers to below.
    for (const QByteArray& copy : {catalog, options}) {
        TextSource source(copy);
        ASSERT_TRUE(store.storeData(&source, md5Hex(copy), md5Base64(copy)));
    }
    StoreInfo info;
    info.storeId = id;
    info.catalogToken = md5Hex(catalog);
    info.optionsToken = md5Hex(options);
    info.hostName = "first";
    info.catalogSize = 8192;
    // Saved last, so the information does not name objects that are not yet in the store. The
    // assertions here return only from this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(store.saveStoreInfo(account, info));
}

TEST(SetupSave, OkAgainstSmbdOnAFreshRootThenRecoveryOverTheShare)
{
    TempMachineRoot root;
    SmbServer server;
    SKIP_UNLESS_SMB(server);
    engineState().pause = false;
    CMorluxSetupDlg dialog;
    dialog.show();
    choose(dialog, "1005");
    typeAccount(dialog, server.user(), server.password(), server.url("backups"));
    ModalScript script;
    script.closeNotice();
    script.pressBox(QMessageBox::Ok);
    const auto seen = pressOkWith(dialog, script);
    EXPECT_EQ(kindsOf(seen), (QStringList{"notice", shortText(setuptext::kSaved)}));
    StoreSettings saved;
    saved.readStoreSettings();
    EXPECT_EQ(saved.storeType, "NAS");
    EXPECT_EQ(saved.nasHost, server.url("backups"));
    EXPECT_EQ(saved.nasPassword, server.password());
    const QString id = readStoreId();
    EXPECT_TRUE(isValidStoreId(id));
    // The service's own store of these settings is ready.
    const std::shared_ptr<IStore> store = StoreFactory::instance().getStore();
    // The store is dereferenced below to leave the copies, so a null one has to end the test here.
    ASSERT_NE(store, nullptr);

    // The share now holds this account's copies, as the service leaves them.
    ASSERT_NO_FATAL_FAILURE(
        leaveCopies(*store, accountKey(saved), id, deflatedOf(catalogBytes(id)), deflatedOf(catalogBytes(id))));

    // A second machine recovers them over the share: every store the save
    // uses is connected before it is asked anything.
    TempMachineRoot second;
    CMorluxSetupDlg again;
    again.show();
    choose(again, "1005");
    typeAccount(again, server.user(), server.password(), server.url("backups"));
    ModalScript recovery;
    // The phrase is shown in a notice and not asked for, as in the folder cases above: the share
    // holds just the two database copies and their record.
    recovery.pressBox(QMessageBox::Yes);
    recovery.closeNotice();
    recovery.pressBox(QMessageBox::Ok);
    EXPECT_EQ(kindsOf(pressOkWith(again, recovery)),
              (QStringList{shortText(setuptext::kRecoverQuestion), "notice", shortText(setuptext::kSaved)}));
    EXPECT_EQ(readStoreId(), id);
    EXPECT_TRUE(QFileInfo(localdbs::catalogPath("NAS", id)).isFile());
    EXPECT_TRUE(QFileInfo(localdbs::optionsPath("NAS", id)).isFile());
}


// Saves a NAS store in a local folder through the dialog; what was met.
std::vector<Seen> saveLocalFolder(const QString& folder, ModalScript& script)
{
    // The flag belongs to the current machine root, so a TempMachineRoot must exist before this
    // function is called. The dialog is gone when it returns, so callers judge by the windows seen
    // and the settings saved.
    writeNasLocalFolder(true);
    CMorluxSetupDlg dialog;
    dialog.show();
    choose(dialog, "1005");
    typeAccount(dialog, "", "", folder);
    return pressOkWith(dialog, script);
}

TEST(SetupSave, TheFirstSaveLeavesAnOptionsDatabaseTheOptionsProgramOpens)
{
    TempMachineRoot root;
    QTemporaryDir store;
    // Checked before the save as well, so that the later true is known to be the work of the save.
    EXPECT_FALSE(isOptionsDbReady());
    ModalScript script;
    script.closeNotice();
    script.pressBox(QMessageBox::Ok);
    const auto seen = saveLocalFolder(store.path(), script);
    ASSERT_EQ(kindsOf(seen), (QStringList{"notice", shortText(setuptext::kSaved)}));
    // The list above compares only 24 characters, which may not separate this message from the one
    // for a setup that already has folders. The full text does.
    EXPECT_EQ(seen[1].text, text(setuptext::kSaved)) << "no folders yet: the advice to add some";
    EXPECT_TRUE(QFileInfo(optionsDbPath()).isFile());
    EXPECT_TRUE(isOptionsDbReady()) << "the options program would refuse: no completed setup";
    DbReader options(optionsDbPath());
    // The id has to be inside the database too, not only in the settings, because the search for
    // local databases identifies them by it.
    EXPECT_EQ(options.number("SELECT count(*) FROM store_id WHERE storeid='" + readStoreId() + "'"), 1);
    EXPECT_GT(options.number("SELECT count(*) FROM dynamic_file"), 0) << "not seeded as the service seeds it";
}

// OK on a folder of this computer's disk asks as Test does. Yes saves the
// folder with the local-folder flag, so the service keeps its backups there;
// No, or a folder that does not exist, saves nothing.
TEST(SetupSave, AFolderOnThisDiskIsSavedAsALocalFolderOnlyAfterYes)
{
    TempMachineRoot root;
    // The flag starts off here, unlike in saveLocalFolder, so the question has to be asked. It is
    // also what must still read false after a refusal.
    writeNasLocalFolder(false);
    QTemporaryDir place;
    // Two levels are missing, so the check on "gone" further down also notices if only the parent
    // folder was created.
    const QString missing = place.filePath("gone/tarvik");
    const QString existing = place.filePath("backups");
    ASSERT_TRUE(QDir().mkpath(existing));
    // The folder is filled in before the text is cut, in the same order as in kindsOf, because the
    // path may begin within the first 24 characters.
    const QString question = text(setuptext::kLocalFolderQuestion).arg(existing).left(24);
    const auto pressOkOn = [](const QString& folder, ModalScript& script) {
        CMorluxSetupDlg dialog;
        dialog.show();
        choose(dialog, "1005");
        typeAccount(dialog, "", "", folder);
        return pressOkWith(dialog, script);
    };
    // Covers the flag, the store id, the store type and the folder itself. All the attempts share
    // one root, so anything a refused one left behind would also spoil the next.
    const auto expectNothingSaved = [&](const char* what) {
        EXPECT_FALSE(readNasLocalFolder()) << what;
        EXPECT_EQ(storeid::readStoreIdOrEmpty(), "") << what;
        EXPECT_EQ(readStoreType(), "") << what;
        EXPECT_EQ(QDir(existing).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList())
            << what;
    };
    {
        ModalScript script;
        const auto seen = pressOkOn(missing, script);
        ASSERT_EQ(kindsOf(seen), (QStringList{shortText(setuptext::kTestFailed)}));
        EXPECT_EQ(seen[0].detail, "The folder " + missing + " does not exist; it is never made by the setup.");
        EXPECT_FALSE(QFileInfo::exists(place.filePath("gone")));
        expectNothingSaved("a folder that does not exist");
    }
    {
        ModalScript script;
        script.pressBox(QMessageBox::No);
        const auto seen = pressOkOn(existing, script);
        ASSERT_EQ(kindsOf(seen), (QStringList{question, shortText(setuptext::kTestFailed)}));
        EXPECT_EQ(seen[0].text, text(setuptext::kLocalFolderQuestion).arg(existing));
        EXPECT_TRUE(seen[1].detail.contains("not a mount point of its own")) << seen[1].detail.toStdString();
        expectNothingSaved("No");
    }
    ModalScript script;
    script.pressBox(QMessageBox::Yes);
    script.closeNotice();
    script.pressBox(QMessageBox::Ok);
    ASSERT_EQ(kindsOf(pressOkOn(existing, script)),
              (QStringList{question, "notice", shortText(setuptext::kSaved)}));
    EXPECT_TRUE(readNasLocalFolder());
    StoreSettings saved;
    saved.readStoreSettings();
    EXPECT_EQ(saved.storeType, "NAS");
    EXPECT_EQ(saved.nasHost, existing);
    const QString id = storeid::readStoreIdOrEmpty();
    ASSERT_TRUE(isValidStoreId(id));
    const std::shared_ptr<IStore> store = StoreFactory::instance().getStore();
    EXPECT_NE(store, nullptr) << "the service would make no store of the saved settings";
}

TEST(SetupSave, ARecoveryThatBringsFoldersBackDoesNotAskToAddFolders)
{
    // Declared outside both roots because it is the one thing the two machines share.
    QTemporaryDir store;
    QString id;
    {
        TempMachineRoot first;
        ModalScript script;
        script.closeNotice();
        script.pressBox(QMessageBox::Ok);
        ASSERT_EQ(kindsOf(saveLocalFolder(store.path(), script)),
                  (QStringList{"notice", shortText(setuptext::kSaved)}));
        id = readStoreId();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "folders");
            db.setDatabaseName(optionsDbPath());
            ASSERT_TRUE(db.open());
            QSqlQuery query(db);
            // This row is the difference from the plain recovery: the options database that comes
            // back already names a folder, so the closing message must not advise adding one.
            ASSERT_TRUE(query.exec("INSERT INTO dir_includes (volid, path, frn) VALUES ('v1', '/data', 2)"));
            db.close();
        }
        // The connection is closed and removed before the database file is read for the copy
        // below, so that the copy includes the new row.
        QSqlDatabase::removeDatabase("folders");
        const std::shared_ptr<IStore> saved = StoreFactory::instance().getStore();
        ASSERT_NE(saved, nullptr);
        StoreSettings settings;
        settings.readStoreSettings();
        ASSERT_NO_FATAL_FAILURE(leaveCopies(*saved, accountKey(settings), id, deflatedOf(catalogBytes(id)),
                                            deflatedOf(readFileBytes(optionsDbPath()))));
    }
    TempMachineRoot second;
    ModalScript script;
    script.pressBox(QMessageBox::Yes);
    script.closeNotice();
    script.pressBox(QMessageBox::Ok);
    const auto seen = saveLocalFolder(store.path(), script);
    ASSERT_EQ(kindsOf(seen), (QStringList{shortText(setuptext::kRecoverQuestion), "notice",
                                          shortText(setuptext::kSavedWithFolders)}));
    EXPECT_EQ(seen.back().text, text(setuptext::kSavedWithFolders));
    EXPECT_EQ(readStoreId(), id);
    EXPECT_TRUE(isOptionsDbReady());
}

// OK on another store while the one in use holds versions asks first;
// Cancel leaves everything as it was, the versions restorable.
TEST(SetupSave, OkOnAnotherStoreAsksFirstAndCancelKeepsTheVersionsRestorable)
{
    TempMachineRoot root;
    QTemporaryDir current;
    QTemporaryDir other;
    ModalScript first;
    first.closeNotice();
    first.pressBox(QMessageBox::Ok);
    ASSERT_EQ(kindsOf(saveLocalFolder(current.path(), first)), (QStringList{"notice", shortText(setuptext::kSaved)}));

    // One version in the store and the catalog, as a backup pass leaves it.
    const std::shared_ptr<IStore> store = StoreFactory::instance().getStore();
    ASSERT_NE(store, nullptr);
    const QByteArray content = compressibleBytes(5000, 7);
    TextSource source(content);
    ASSERT_TRUE(store->storeData(&source, md5Hex(content), md5Base64(content)));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "versions");
        db.setDatabaseName(catalogDbPath());
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        // The setup's new catalog has no image table yet, so the test makes it. The row added
        // next, with a count of 1, is what makes the current store count as holding a version.
        ASSERT_TRUE(query.exec("CREATE TABLE image (img_id INTEGER PRIMARY KEY AUTOINCREMENT , md5 VARCHAR(20) "
                               "UNIQUE,rcnt INTEGER DEFAULT 0,img_size INTEGER DEFAULT -1,compressed_size INTEGER NOT "
                               "NULL DEFAULT 0)"));
        ASSERT_TRUE(query.exec("INSERT INTO image (md5, rcnt) VALUES ('" + md5Hex(content) + "', 1)"));
        db.close();
    }
    QSqlDatabase::removeDatabase("versions");
    const QString id = readStoreId();

    // Cancel is the only answer queued, so the run must end at the question. The checks then go
    // through the saved host, the store id, the other folder and finally the version itself.
    ModalScript cancel;
    cancel.pressBox(QMessageBox::Cancel);
    const auto seen = saveLocalFolder(other.path(), cancel);
    ASSERT_EQ(kindsOf(seen), (QStringList{shortText(setuptext::kLeaveStoreQuestion)}));
    EXPECT_EQ(seen[0].text, text(setuptext::kLeaveStoreQuestion));
    StoreSettings saved;
    saved.readStoreSettings();
    EXPECT_EQ(saved.nasHost, current.path()) << "Cancel saved the other store";
    EXPECT_EQ(readStoreId(), id);
    EXPECT_EQ(QDir(other.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList())
        << "OK left something in the other store";
    const QString restored = QDir(root.path()).filePath("restored.bin");
    // The store is fetched anew from the factory instead of reusing the earlier pointer, which
    // shows that the settings left after Cancel still lead to the store with the version.
    ASSERT_TRUE(StoreFactory::instance().getStore()->restoreFile(md5Hex(content), restored));
    EXPECT_EQ(readFileBytes(restored), content);

    // Saving the same store again asks nothing; Yes moves to the other.
    ModalScript same;
    // One OK is enough: leaving no store raises no question, and the installation already has its
    // pass phrase, so no notice is shown either.
    same.pressBox(QMessageBox::Ok);
    EXPECT_EQ(kindsOf(saveLocalFolder(current.path(), same)), (QStringList{shortText(setuptext::kSaved)}));
    ModalScript yes;
    yes.pressBox(QMessageBox::Yes);
    yes.pressBox(QMessageBox::Ok);
    EXPECT_EQ(kindsOf(saveLocalFolder(other.path(), yes)),
              (QStringList{shortText(setuptext::kLeaveStoreQuestion), shortText(setuptext::kSaved)}));
    // The settings are read again into the same object, which until now held the values from after
    // Cancel.
    saved.readStoreSettings();
    EXPECT_EQ(saved.nasHost, other.path());
}

}  // namespace
