/*
 * Checks that the catalog's tree of folder entries, and the dir_includes rows tied to it, stay
 * right while folders are created, renamed, moved and deleted. DentryTest feeds hand-made journal
 * records to a volume that exists only as rows; DentryOnExt4 mounts a real volume and passes its
 * journal through the same applyUsnRecord. A test first writes the volume and its root entry, then
 * the folders, then applies changes and reads the tables back. The helpers share volid_, which
 * names the dentry table they query, so makeVolume or makeSyntheticVolume has to run before
 * protect, entries or liveEntries.
 */
#include "catalog/IPendingFileProcessor.h"
#include "catalog/SQLiteCatalog.h"
#include "catalog/SqlExec.h"
#include "foundation/DriveVolumeMap.h"
#include "foundation/PathHelpers.h"
#include "foundation/Settings.h"
#include "foundation/VolumeHelpers.h"
#include "foundation/state/EngineState.h"
#include "platform/ChangeJournal.h"
#include "service/ChangeJrnl.h"
#include "service/DirScanner.h"
#include "tests/catalog/CatalogTestSupport.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QThread>
#include <QUuid>
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

namespace {

// Initialised at namespace scope so that the environment is installed before the tests start, not
// by a fixture.
const auto* const kEnvironment = MachineRootEnvironment::install();

// Journal records made by hand, for the folder operations of a volume that
// exists only in the catalog.
class SyntheticJournal {
public:
    SyntheticJournal(ICatalog& catalog, const QString& drive) : catalog_(catalog), drive_(drive) {}

    // Sends one folder record with the next usn, the first being 1. The reference points at the
    // local record, so it is valid just for the length of the call. A false result fails the test,
    // which is why the test of a blocked transfer builds its record by hand.
    void record(uint32_t reason, qint64 frn, qint64 pfrn, const QString& name)
    {
        platform::JournalRecord r;
        r.usn = ++usn_;
        r.frn = uint64_t(frn);
        r.parentFrn = uint64_t(pfrn);
        r.reason = reason;
        r.attributes = platform::kAttributeDirectory;
        r.name = name.toStdString();
        EXPECT_TRUE(catalog_.applyUsnRecord(UsnRecordRef{drive_, name, &r}));
    }
    void mkdir(qint64 frn, qint64 pfrn, const QString& name) { record(platform::ReasonFileCreate, frn, pfrn, name); }
    void rmdir(qint64 frn, qint64 pfrn, const QString& name) { record(platform::ReasonFileDelete, frn, pfrn, name); }
    // Sends just the new name and new parent. The catalog has to find the old entry, and with it
    // the old name and place, through the frn.
    void rename(qint64 frn, qint64 newPfrn, const QString& newName)
    {
        record(platform::ReasonRenameNewName, frn, newPfrn, newName);
    }

private:
    ICatalog& catalog_;
    QString drive_;
    int64_t usn_ = 0;
};

// One row of a dentry table. While an entry is live, frn and pfrn are the numbers of the folder
// and its parent; the tests below expect negative values once it is deleted. pid is the parent's
// dentry_id.
struct Entry {
    qint64 id = 0;
    QString name;
    qint64 frn = 0;
    qint64 pfrn = 0;
    QString deleted;
    qint64 pid = 0;
};

class DentryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        useFreshStoreId();
        catalog_ = std::make_unique<SQLiteCatalog>(catalogDbPath());
        ASSERT_TRUE(catalog_->open());
    }

    // Writes the volume and its root entry, whose parent frn is 0. Parent ids are not resolved
    // here, because a caller may still add the folders below the root.
    void makeVolume(const QString& volid, const QString& root, qint64 rootFrn)
    {
        volid_ = volid;
        ASSERT_TRUE(catalog_->addVolume(root, volid, QStringLiteral("Data")));
        ASSERT_TRUE(catalog_->commitDentryNoID(volid, {volid, driveLetter(root + QStringLiteral("/")), rootFrn, 0, {}, 0, -1}));
    }

    // A volume known only to the catalog, mounted (in name) at /synthetic.
    void makeSyntheticVolume()
    {
        QDir().mkpath(mount_.path());
        const QString volid = testVolid(11);
        volid_ = volid;
        // Journal records carry the drive text and no volume id, so this mapping is what ties
        // /synthetic to the volume.
        DriveVolumeMap::instance().add(volid, kDrive);
        ASSERT_TRUE(catalog_->addVolume(mount_.path(), volid, QStringLiteral("Data")));
        // The root has frn 2, so the tests create top-level folders with 2 as their parent. Its
        // name is the drive text, with which the built paths begin.
        ASSERT_TRUE(catalog_->commitDentryNoID(volid, {volid, kDrive, 2, 0, {}, 0, -1}));
        ASSERT_TRUE(catalog_->resolveParentIds(volid));
    }

    // Adds a row as if its full scan were finished. Starting from 'y' lets a test see when the
    // catalog asks for a new scan by setting 'n'. The path is relative to the volume and starts
    // with '/'.
    void protect(const QString& rel, qint64 frn, bool selected = true)
    {
        ASSERT_TRUE(execSql(catalog_->optionsDb(),
                            QStringLiteral("INSERT INTO dir_includes (volid, path, full_scan_done, selected, frn) "
                                           "VALUES ('%1', ?, 'y', '%2', %3)")
                                .arg(volid_, selected ? "y" : "n", QString::number(frn)),
                            {rel}));
    }

    // Returns live and deleted rows alike, oldest first, so after a move rows[0] is the old entry
    // and rows[1] its replacement. A failed query looks like no match, hence the size checks
    // before a test indexes the result.
    std::vector<Entry> entries(const QString& name)
    {
        std::vector<Entry> found;
        const auto rows = selectRows(catalog_->catalogDb(),
                                     QStringLiteral("SELECT dentry_id, name, frn, pfrn, deleted, pid FROM dentry_%1 "
                                                    "WHERE name=? ORDER BY dentry_id").arg(volid_),
                                     {name});
        for (const QVariantList& row : rows.value_or(SqlRows{}))
            found.push_back({row[0].toLongLong(), row[1].toString(), row[2].toLongLong(), row[3].toLongLong(),
                             row[4].toString(), row[5].toLongLong()});
        return found;
    }
    int liveEntries(const QString& name)
    {
        int live = 0;
        for (const Entry& e : entries(name))
            live += e.deleted == QLatin1String("n") ? 1 : 0;
        return live;
    }

    struct Include {
        QString path;
        QString scanned;
        QString selected;
    };
    // Rows come in the order in which they were added, so rows[0] belongs to the first call of
    // protect.
    std::vector<Include> includes()
    {
        std::vector<Include> rows;
        const auto found = selectRows(catalog_->optionsDb(),
                                      QStringLiteral("SELECT path, full_scan_done, selected FROM dir_includes ORDER BY id"));
        for (const QVariantList& row : found.value_or(SqlRows{}))
            rows.push_back({row[0].toString(), row[1].toString(), row[2].toString()});
        return rows;
    }

    const QString kDrive = QStringLiteral("/synthetic");
    std::unique_ptr<SQLiteCatalog> catalog_;
    QTemporaryDir mount_;
    QString volid_;
};

}  // namespace

TEST_F(DentryTest, PathsAreBuiltFromTheEntries)
{
    makeSyntheticVolume();
    SyntheticJournal journal(*catalog_, kDrive);
    journal.mkdir(10, 2, QStringLiteral("Users"));
    journal.mkdir(11, 10, QStringLiteral("Ann"));
    // Built upwards from the parent frn: 11 is Ann, its parent 10 is Users, and 10 hangs under the
    // root 2, named /synthetic.
    EXPECT_EQ(catalog_->fullPath(QStringLiteral("a.txt"), 11, volid_), QStringLiteral("/synthetic/Users/Ann/a.txt"));
    EXPECT_EQ(catalog_->fullPath(QStringLiteral("b.txt"), 2, volid_), QStringLiteral("/synthetic/b.txt"));
    // No entry has frn 999, so there is no chain of folders to put in front. The result is then
    // the name followed by a slash, not an empty string.
    EXPECT_EQ(catalog_->fullPath(QStringLiteral("c.txt"), 999, volid_), QStringLiteral("c.txt/"));
    // An empty name gives the path of the folder itself, without a trailing slash.
    EXPECT_EQ(catalog_->dentryPath(QString(), catalog_->dentryIdOf(volid_, 11), volid_), QStringLiteral("/synthetic/Users/Ann"));
    EXPECT_EQ(catalog_->dentryIdOf(volid_, 12345), 0);
}

namespace {

// Takes every pending row with the path the queue built for it.
class PathRecorder : public IPendingFileProcessor {
public:
    // The row is owned by this call and freed when it returns; the path is copied into the list
    // for the comparison afterwards.
    bool process(std::unique_ptr<PendingFileRow> /*row*/, const QString& path) override
    {
        paths.append(path);
        return true;
    }
    QStringList paths;
};

}  // namespace

// The volume mounted at "/": its root entry is named "" now and was named "/"
// by the directory scan before; either way a file's path starts with a single
// '/', whether it is built entry by entry or from the index of all entries
// that a queue of many folders reads.
TEST_F(DentryTest, PathsOnTheVolumeMountedAtTheRootStartWithOneSlash)
{
    QDir().mkpath(mount_.path());
    int n = 20;
    for (const QString& rootName : {QStringLiteral(""), QStringLiteral("/")}) {
        SCOPED_TRACE("root entry named \"" + rootName.toStdString() + "\"");
        // Gives volume ids 21 and 22, so the second root name is tried on a volume of its own and
        // does not meet the entries of the first.
        const QString volid = testVolid(++n);
        ASSERT_TRUE(catalog_->addVolume(mount_.path(), volid, QStringLiteral("Root")));
        // One file is queued per folder, plus one in ann and one in the root, so the queue names
        // 82 different parents. The two fullPath calls ask for single paths instead, which covers
        // the other way of building them.
        constexpr int kFolders = 80;
        {
            SqlTransaction transaction(catalog_->catalogDb());
            ASSERT_TRUE(catalog_->commitDentryNoID(volid, {volid, rootName, 2, 0, {}, 0, -1}));
            ASSERT_TRUE(catalog_->commitDentryNoID(volid, {volid, QStringLiteral("home"), 10, 2, {}, 0, -1}));
            ASSERT_TRUE(catalog_->commitDentryNoID(volid, {volid, QStringLiteral("ann"), 11, 10, {}, 0, -1}));
            for (int i = 0; i < kFolders; ++i)
                ASSERT_TRUE(
                    catalog_->commitDentryNoID(volid, {volid, QStringLiteral("d%1").arg(i), 100 + i, 2, {}, 0, -1}));
            // The entries above name their parents by frn. This step fills in the parent ids, so
            // it comes after the last entry and before a path is asked for.
            ASSERT_TRUE(catalog_->resolveParentIds(volid));
            ASSERT_TRUE(transaction.end());
        }

        EXPECT_EQ(catalog_->fullPath(QStringLiteral("a.txt"), 11, volid), QStringLiteral("/home/ann/a.txt"));
        EXPECT_EQ(catalog_->fullPath(QStringLiteral("b.txt"), 2, volid), QStringLiteral("/b.txt"));

        QStringList expected;
        {
            SqlTransaction transaction(catalog_->pendingDb());
            for (int i = 0; i < kFolders; ++i) {
                FileEntryRecord file{};
                file.volid = volid;
                file.name = QStringLiteral("f.txt");
                file.frn = 1000 + i;
                // Matches the folder entries above: i = 7 gives parent 107, which is d7, and so
                // the path /d7/f.txt.
                file.pfrn = 100 + i;
                file.size = 10;
                ASSERT_TRUE(catalog_->addPendingFile(file));
                expected << QStringLiteral("/d%1/f.txt").arg(i);
            }
            for (const auto& [pfrn, name, path] : {std::tuple{qint64(11), "a.txt", "/home/ann/a.txt"},
                                                   std::tuple{qint64(2), "b.txt", "/b.txt"}}) {
                FileEntryRecord file{};
                file.volid = volid;
                file.name = QString::fromLatin1(name);
                // Gives 5011 and 5002, clear of the file numbers 1000 to 1079 used in the loop
                // above.
                file.frn = 5000 + pfrn;
                file.pfrn = pfrn;
                file.size = 10;
                ASSERT_TRUE(catalog_->addPendingFile(file));
                expected << QString::fromLatin1(path);
            }
            ASSERT_TRUE(transaction.end());
        }
        PathRecorder recorder;
        catalog_->processPendingFiles(&recorder, volid);
        // Compares the order as well as the text: the rows are expected back in the order in which
        // they were queued.
        EXPECT_EQ(recorder.paths, expected);
    }
}

// The full scan names the root entry by the same rule as the rest of the
// catalog: the mount point without its trailing '/', nothing for "/".
TEST_F(DentryTest, TheFullScanNamesTheRootEntryByTheDriveText)
{
    QDir().mkpath(mount_.path());
    const QString dir = mount_.path();
    for (const auto& [root, name] : {std::pair{QStringLiteral("/"), QString()}, std::pair{dir + QLatin1Char('/'), dir},
                                     std::pair{dir, dir}}) {
        SCOPED_TRACE(root.toStdString());
        // Nothing but addRootEntry is called on the scanner, so "/" is not walked and the list
        // holds a single entry.
        DirScanner scanner(catalog_.get(), testVolid(30), root, 0);
        ASSERT_TRUE(scanner.addRootEntry());
        ASSERT_EQ(scanner.entries().size(), 1u);
        EXPECT_EQ(scanner.entries()[0].name, name);
        EXPECT_EQ(scanner.entries()[0].pfrn, 0);
    }
}

// A folder created again under the same name and parent takes over the deleted row instead of
// adding one. The rounds replace frn 10 by 20 and then 20 by 30, and the dentry_id stays that of
// the first folder.
TEST_F(DentryTest, FolderDeletedAndCreatedAgainTwiceOverKeepsOneEntry)
{
    makeSyntheticVolume();
    SyntheticJournal journal(*catalog_, kDrive);
    journal.mkdir(10, 2, QStringLiteral("work"));
    const qint64 first = catalog_->dentryIdOf(volid_, 10);
    ASSERT_GT(first, 0);
    qint64 current = 10;
    for (qint64 frn : {20, 30}) {
        journal.rmdir(current, 2, QStringLiteral("work"));
        EXPECT_EQ(liveEntries(QStringLiteral("work")), 0);
        journal.mkdir(frn, 2, QStringLiteral("work"));
        current = frn;
        // Revived: same dentry_id (and so the same versions), new frn.
        EXPECT_EQ(catalog_->dentryIdOf(volid_, frn), first);
    }
    journal.rmdir(30, 2, QStringLiteral("work"));
    const auto rows = entries(QStringLiteral("work"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].deleted, QStringLiteral("y"));
    // A deleted entry gives up its real frn for its own negated dentry_id. That value differs from
    // row to row, and a lookup by the old number no longer finds the entry.
    EXPECT_EQ(rows[0].frn, -first);
    // Not the marker of a folder that moved out of the protected area.
    EXPECT_LT(rows[0].pfrn, 0);
    EXPECT_NE(rows[0].pfrn, -first);
}

// The two folders share a name but not a parent, so they are separate rows. When the second is
// deleted, a deleted tmp already exists; it must neither stop that deletion nor be merged with it.
TEST_F(DentryTest, TwoDeletedFoldersOfOneNameBothEndDeleted)
{
    makeSyntheticVolume();
    SyntheticJournal journal(*catalog_, kDrive);
    journal.mkdir(10, 2, QStringLiteral("a"));
    journal.mkdir(11, 2, QStringLiteral("b"));
    journal.mkdir(20, 10, QStringLiteral("tmp"));
    journal.mkdir(21, 11, QStringLiteral("tmp"));
    journal.rmdir(20, 10, QStringLiteral("tmp"));
    journal.rmdir(21, 11, QStringLiteral("tmp"));
    const auto rows = entries(QStringLiteral("tmp"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(liveEntries(QStringLiteral("tmp")), 0);
    EXPECT_EQ(catalog_->dentryIdOf(volid_, 21), 0);
}

// Renames that do not cross the border of the protected area keep the entry's id, and the
// dir_includes rows are found again by folder, not by their old path.
TEST_F(DentryTest, RenamesKeepProtectionWithTheFolderAndAddNoRows)
{
    makeSyntheticVolume();
    SyntheticJournal journal(*catalog_, kDrive);
    journal.mkdir(10, 2, QStringLiteral("home"));
    journal.mkdir(11, 10, QStringLiteral("ann"));
    journal.mkdir(12, 11, QStringLiteral("docs"));
    journal.mkdir(13, 12, QStringLiteral("inner"));
    journal.mkdir(14, 2, QStringLiteral("off"));
    journal.mkdir(15, 14, QStringLiteral("sub"));
    protect(QStringLiteral("/home/ann/docs"), 12);
    protect(QStringLiteral("/off"), 14, false);

    // Inside the protected folder: the entry is renamed in place.
    const qint64 inner = catalog_->dentryIdOf(volid_, 13);
    // The parent stays 12, so this is a plain change of name: same dentry_id, and one row under
    // the new name.
    journal.rename(13, 12, QStringLiteral("renamed"));
    EXPECT_EQ(catalog_->dentryIdOf(volid_, 13), inner);
    EXPECT_EQ(entries(QStringLiteral("renamed")).size(), 1u);

    // The protected folder itself, then its parent: the row follows.
    journal.rename(12, 11, QStringLiteral("papers"));
    journal.rename(11, 10, QStringLiteral("anna"));
    // Under the unselected row: nothing is protected again.
    journal.rename(15, 14, QStringLiteral("sub2"));

    const auto rows = includes();
    ASSERT_EQ(rows.size(), 2u);
    // Two renames add up here: the first turns /home/ann/docs into /home/ann/papers, the second
    // changes ann to anna above it. The row has to follow a rename of a parent as well as its own.
    EXPECT_EQ(rows[0].path, QStringLiteral("/home/anna/papers"));
    EXPECT_EQ(rows[0].selected, QStringLiteral("y"));
    EXPECT_EQ(rows[1].path, QStringLiteral("/off"));
    EXPECT_EQ(rows[1].selected, QStringLiteral("n"));
    EXPECT_EQ(catalog_->dentryIdOf(volid_, 12), entries(QStringLiteral("papers"))[0].id);
    EXPECT_EQ(catalog_->fullPath(QStringLiteral("x"), 13, volid_), QStringLiteral("/synthetic/home/anna/papers/renamed/x"));
}

TEST_F(DentryTest, MovesOutOfAndIntoTheProtectedAreaReplaceTheEntry)
{
    makeSyntheticVolume();
    SyntheticJournal journal(*catalog_, kDrive);
    journal.mkdir(10, 2, QStringLiteral("safe"));
    journal.mkdir(11, 2, QStringLiteral("outside"));
    journal.mkdir(12, 10, QStringLiteral("project"));
    protect(QStringLiteral("/safe"), 10);

    const qint64 before = catalog_->dentryIdOf(volid_, 12);
    // Name and frn stay the same and just the parent changes, from safe to outside. The old row is
    // kept as deleted under its id, and a new live row is added below outside.
    journal.rename(12, 11, QStringLiteral("project"));
    auto rows = entries(QStringLiteral("project"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, before);
    EXPECT_EQ(rows[0].deleted, QStringLiteral("y"));
    EXPECT_EQ(rows[1].deleted, QStringLiteral("n"));
    EXPECT_EQ(rows[1].pid, catalog_->dentryIdOf(volid_, 11));
    EXPECT_EQ(includes().size(), 1u);
    // Moving out leaves nothing new to scan, so the flag stays 'y'. Moving back in below sets it
    // to 'n', since the files inside have to be picked up again.
    EXPECT_EQ(includes()[0].scanned, QStringLiteral("y"));

    // Back in: the protected folder that now holds it is scanned again.
    journal.rename(12, 10, QStringLiteral("project2"));
    EXPECT_EQ(liveEntries(QStringLiteral("project")), 0);
    EXPECT_EQ(liveEntries(QStringLiteral("project2")), 1);
    ASSERT_EQ(includes().size(), 1u);
    EXPECT_EQ(includes()[0].scanned, QStringLiteral("n"));
}

TEST_F(DentryTest, ParentIdsResolveAndOrphansAreMarkedDeleted)
{
    makeSyntheticVolume();
    ASSERT_TRUE(catalog_->commitDentryNoID(volid_, {volid_, QStringLiteral("a"), 10, 2, {}, 0, -1}));
    ASSERT_TRUE(catalog_->commitDentryNoID(volid_, {volid_, QStringLiteral("b"), 11, 10, {}, 0, -1}));
    // No entry has frn 77, so this parent can't be resolved. The entry is then marked deleted with
    // frn and pfrn both set to its negated id: with dentry_id 4, both would be -4.
    ASSERT_TRUE(catalog_->commitDentryNoID(volid_, {volid_, QStringLiteral("lost"), 12, 77, {}, 0, -1}));
    ASSERT_TRUE(catalog_->resolveParentIds(volid_));
    EXPECT_EQ(entries(QStringLiteral("b"))[0].pid, catalog_->dentryIdOf(volid_, 10));
    const Entry lost = entries(QStringLiteral("lost"))[0];
    EXPECT_EQ(lost.deleted, QStringLiteral("y"));
    EXPECT_EQ(lost.frn, -lost.id);
    EXPECT_EQ(lost.pfrn, -lost.id);
}

TEST_F(DentryTest, JournalPositionAndHistoryRows)
{
    makeSyntheticVolume();
    // -1 stands for no stored position, which differs from a journal to be read from 0.
    EXPECT_EQ(catalog_->loadNextUsn(volid_), -1);
    EXPECT_TRUE(catalog_->addHistory(volid_, 100));
    EXPECT_TRUE(catalog_->addHistory(volid_, 250));
    EXPECT_EQ(catalog_->loadNextUsn(volid_), 250);
    // The second addHistory replaced the position of the volume instead of adding a row, so the
    // count stays 1 while the value moved from 100 to 250.
    EXPECT_EQ(selectValue(catalog_->catalogDb(), QStringLiteral("SELECT count(*) FROM history"))->toLongLong(), 1);
    EXPECT_TRUE(catalog_->saveNextUsn(volid_, 300));
    EXPECT_EQ(catalog_->loadNextUsn(volid_), 300);
}

namespace {

// Applies the folder records of the journal, as the journal processor does,
// and remembers where the next read starts.
class FolderRecords : public NTFSChangeListener {
public:
    explicit FolderRecords(ICatalog& catalog) : catalog_(catalog) {}
    bool onRecord(const UsnRecordRef& ref) override
    {
        // Set before the record is looked at, so file records that are skipped below still move
        // the next read forward. After usn 41 the next read starts at 42.
        nextUsn = ref.record->usn + 1;
        // The marker is a plain file, so it has to be noticed by name before the test for folders
        // passes it over.
        if (ref.name.startsWith(QLatin1String(".settle-")))
            seenMarker = ref.name;
        // The result of applyUsnRecord is handed on, so a catalog that wants the reading to stop
        // can say so through this listener.
        if (ref.record->attributes & platform::kAttributeDirectory)
            return catalog_.applyUsnRecord(ref);
        return true;
    }
    ICatalog& catalog_;
    int64_t nextUsn = 0;
    QString seenMarker;
};

// Walks every folder of the volume into the catalog, as the full scan does.
class FolderWalk : public MFTRecordListener {
public:
    FolderWalk(ICatalog& catalog, QString volid, qint64 rootFrn) : catalog_(catalog), volid_(std::move(volid)), root_(rootFrn) {}
    bool onRecord(const UsnRecordRef& ref) override
    {
        const auto& r = *ref.record;
        // The root is left out because makeVolume has already written it, with the drive text as
        // its name and 0 as its parent. The other folders are stored with their parent's frn, so
        // resolveParentIds has to follow the walk.
        if ((r.attributes & platform::kAttributeDirectory) && qint64(r.frn) != root_)
            catalog_.commitDentryNoID(volid_, {volid_, ref.name, qint64(r.frn), qint64(r.parentFrn), {}, 0, -1});
        return true;
    }
    ICatalog& catalog_;
    QString volid_;
    qint64 root_;
};

}  // namespace

// Runs the same catalog against the journal of a mounted volume. Where no volume can be mounted,
// SetUp leaves mountPoint_ empty, and each test skips in its first statement before using it.
class DentryOnExt4 : public DentryTest {
protected:
    void SetUp() override
    {
        DentryTest::SetUp();
        volume_ = std::make_unique<LoopVolume>(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces));
        if (!volume_->available())
            return;
        mountPoint_ = volume_->mountPoint();
    }
    void TearDown() override
    {
        // The journal is stopped here, while the volume is still mounted; the volume_ member goes
        // away later, with the fixture. The null check covers a SetUp that ended before the volume
        // was made.
        if (volume_ && volume_->available())
            platform::stopChangeJournal(QFile::encodeName(mountPoint_).toStdString());
    }

    // Makes a marker and applies the journal up to it.
    void applyJournal()
    {
        // Static, so that a name is not used twice in one run. Markers stay on the volume, and an
        // older one must not be taken for the current one.
        static int counter = 0;
        const QString marker = QStringLiteral(".settle-%1").arg(++counter);
        writeFileBytes(mountPoint_ + QLatin1Char('/') + marker, {});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kEventLimitMs);
        FolderRecords records(*catalog_);
        records.nextUsn = nextUsn_;
        while (records.seenMarker != marker && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(ScanJnl(mountPoint_, records.nextUsn, records));
            if (records.seenMarker != marker)
                QThread::msleep(5);
        }
        ASSERT_EQ(records.seenMarker, marker);
        // Kept for the next call, which then starts after the marker and does not apply the same
        // folder changes again.
        nextUsn_ = records.nextUsn;
    }

    // Takes a path that starts with '/', or an empty one for the mount point itself. If the lookup
    // fails, the test is marked failed and 0 is returned.
    qint64 inode(const QString& rel)
    {
        uint64_t frn = 0;
        EXPECT_TRUE(fileIdOf(mountPoint_ + rel, frn));
        return qint64(frn);
    }

    std::unique_ptr<LoopVolume> volume_;
    QString mountPoint_;
    int64_t nextUsn_ = 0;
};

TEST_F(DentryOnExt4, EntriesFollowTheJournalTwiceOverForOneName)
{
    SKIP_UNLESS_VOLUME(*volume_);
    ASSERT_TRUE(QDir(mountPoint_).mkpath(QStringLiteral("safe/keep")));
    ASSERT_TRUE(QDir(mountPoint_).mkpath(QStringLiteral("outside")));
    const QString volid = volumeIdOf(mountPoint_);
    ASSERT_FALSE(volid.isEmpty());
    DriveVolumeMap::instance().add(volid, mountPoint_);
    makeVolume(volid, mountPoint_, inode(QString()));
    nextUsn_ = GetNextUsn(mountPoint_);  // starts the journal before the changes
    FolderWalk walk(*catalog_, volid, inode(QString()));
    ASSERT_TRUE(ScanMFT(mountPoint_, walk));
    ASSERT_TRUE(catalog_->resolveParentIds(volid));
    protect(QStringLiteral("/safe"), inode(QStringLiteral("/safe")));
    EXPECT_EQ(catalog_->fullPath(QStringLiteral("f"), inode(QStringLiteral("/safe/keep")), volid),
              mountPoint_ + QStringLiteral("/safe/keep/f"));

    // The second round uses the same names, so it meets the deleted rows that the first one left
    // behind.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Create inside, rename inside.
        ASSERT_TRUE(QDir(mountPoint_).mkdir(QStringLiteral("safe/new")));
        applyJournal();
        // A rename within one filesystem keeps the inode, so this number stands for the folder
        // through the moves below, up to rmdir. The dentry_id is compared just for the rename
        // inside safe, because a move across the border replaces the entry.
        const qint64 frn = inode(QStringLiteral("/safe/new"));
        const qint64 id = catalog_->dentryIdOf(volid, frn);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(QDir(mountPoint_).rename(QStringLiteral("safe/new"), QStringLiteral("safe/named")));
        applyJournal();
        EXPECT_EQ(catalog_->dentryIdOf(volid, frn), id);
        EXPECT_EQ(catalog_->fullPath(QString(), frn, volid), mountPoint_ + QStringLiteral("/safe/named"));

        // Out of the protected folder, then back in under another name.
        ASSERT_TRUE(QDir(mountPoint_).rename(QStringLiteral("safe/named"), QStringLiteral("outside/named")));
        applyJournal();
        EXPECT_EQ(catalog_->fullPath(QString(), frn, volid), mountPoint_ + QStringLiteral("/outside/named"));
        EXPECT_EQ(liveEntries(QStringLiteral("named")), 1);
        ASSERT_TRUE(QDir(mountPoint_).rename(QStringLiteral("outside/named"), QStringLiteral("safe/back")));
        applyJournal();
        EXPECT_EQ(catalog_->fullPath(QString(), frn, volid), mountPoint_ + QStringLiteral("/safe/back"));
        EXPECT_EQ(liveEntries(QStringLiteral("named")), 0);

        // Deleted.
        ASSERT_TRUE(QDir(mountPoint_).rmdir(QStringLiteral("safe/back")));
        applyJournal();
        EXPECT_EQ(catalog_->dentryIdOf(volid, frn), 0);
        EXPECT_EQ(liveEntries(QStringLiteral("back")), 0);
        EXPECT_EQ(liveEntries(QStringLiteral("new")), 0);
    }
    // The protected folder itself renamed: still protected, one row.
    ASSERT_TRUE(QDir(mountPoint_).rename(QStringLiteral("safe"), QStringLiteral("vault")));
    applyJournal();
    const auto rows = includes();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, QStringLiteral("/vault"));
    EXPECT_EQ(rows[0].selected, QStringLiteral("y"));
    // The entry for keep was not touched by a record of its own. Its path changes because it is
    // built through its parent, now named vault.
    EXPECT_EQ(catalog_->fullPath(QStringLiteral("f"), inode(QStringLiteral("/vault/keep")), volid),
              mountPoint_ + QStringLiteral("/vault/keep/f"));
}

TEST_F(DentryOnExt4, NewJournalMeansTheVolumeIsScannedAgain)
{
    SKIP_UNLESS_VOLUME(*volume_);
    const QString volid = volumeIdOf(mountPoint_);
    makeVolume(volid, mountPoint_, inode(QString()));
    protect(QStringLiteral("/"), inode(QString()));
    ASSERT_TRUE(catalog_->setFullScanDone(volid));
    // The first look records the journal id: the scan is due again.
    EXPECT_FALSE(catalog_->isFullScanDone(volid, mountPoint_));
    EXPECT_EQ(includes()[0].scanned, QStringLiteral("n"));
    // The journal id is recorded by now, so this time the flag holds when it is looked up.
    ASSERT_TRUE(catalog_->setFullScanDone(volid));
    EXPECT_TRUE(catalog_->isFullScanDone(volid, mountPoint_));
    ASSERT_TRUE(catalog_->clearFullScanDone(volid));
    EXPECT_FALSE(catalog_->isFullScanDone(volid, mountPoint_));
    ASSERT_TRUE(catalog_->setFullScanDone(volid));

    // The flag was set just before, so the false that follows comes from the stopped journal:
    // changes made without one can't be read back, and the volume has to be scanned again.
    platform::stopChangeJournal(QFile::encodeName(mountPoint_).toStdString());
    EXPECT_FALSE(catalog_->isFullScanDone(volid, mountPoint_));
}

TEST_F(DentryTest, JournalReadStopsWhileTransferIsBlocked)
{
    makeSyntheticVolume();
    platform::JournalRecord r;
    r.frn = 10;
    r.parentFrn = 2;
    r.reason = platform::ReasonFileCreate;
    r.attributes = platform::kAttributeDirectory;
    // The engine state is shared by the whole process, so pause is put back right after the call
    // and before the checks.
    engineState().pause = true;
    const bool goOn = catalog_->applyUsnRecord(UsnRecordRef{kDrive, QStringLiteral("late"), &r});
    engineState().pause = false;
    // False asks the reader to stop; it does not mean that the record was lost. The same record is
    // accepted again after the pause, with its entry already there.
    EXPECT_FALSE(goOn);
    // The record itself was applied.
    EXPECT_GT(catalog_->dentryIdOf(volid_, 10), 0);
    EXPECT_TRUE(catalog_->applyUsnRecord(UsnRecordRef{kDrive, QStringLiteral("late"), &r}));
}
