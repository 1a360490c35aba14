#include "catalog/OptionsDatabase.h"
#include "catalog/SQLiteCatalog.h"
#include "catalog/SqlExec.h"
#include "foundation/DataFolder.h"
#include "foundation/FileFilter.h"
#include "foundation/MorluxException.h"
#include "foundation/PathFilter.h"
#include "foundation/Settings.h"
#include "tests/catalog/CatalogTestSupport.h"
#include "tests/support/LoopVolume.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <gtest/gtest.h>

namespace {

const auto* const kEnvironment = MachineRootEnvironment::install();

// Test cases run as parallel processes; each mounts a volume of its own.
const QString kUuid = QUuid::createUuid().toString(QUuid::WithoutBraces);

// A protected volume laid out like a machine with home folders. The machine
// root's /home leads to the volume's /home, so that the profile root holds
// paths of the volume; the machine root's /proc leads into a protected folder.
class PathFilterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        volume_ = new LoopVolume(LoopVolume::Type::Ext4, kUuid);
        if (!volume_->available())
            return;
        const QString m = volume_->mountPoint();
        for (const char* folder : {"home/bob/documents", "home/bob/appdata/local/temp",
                                   "home/bob/appdata/roaming/mozilla/firefox/profiles/abc", "home/bob/Cookies",
                                   "home/bobby", "work/.netbeans/cache", "home/bob/lost+found"})
            QDir(m).mkpath(folder);
        for (const char* file : {"home/bob/documents/a.txt", "home/bob/appdata/local/temp/x.tmp",
                                 "home/bob/appdata/roaming/mozilla/firefox/profiles/abc/places.sqlite",
                                 "home/bob/Cookies/index.dat", "home/bobby/x", "work/.netbeans/cache/x",
                                 "home/bob/lost+found/x", "lost+found/x"})
            writeFileBytes(m + "/" + file, "x");
        const QString root = MachineRootEnvironment::rootPath();
        QDir().rmdir(root + "/home");
        QFile::link(m + "/home", root + "/home");
        QFile::link(m + "/home/bob", root + "/proc");
        QFile::link(m + "/home/bob", dataFolder() + "bob");
    }
    static void TearDownTestSuite()
    {
        const QString root = MachineRootEnvironment::rootPath();
        QFile::remove(root + "/home");
        QFile::remove(root + "/proc");
        QFile::remove(dataFolder() + "bob");
        QDir().mkpath(root + "/home");
        delete volume_;
        volume_ = nullptr;
    }

    void SetUp() override
    {
        SKIP_UNLESS_VOLUME(*volume_);
        mount_ = volume_->mountPoint();
        useFreshStoreId();
        ASSERT_TRUE(openOptionsDb(db_, true));
        const QString insert = QStringLiteral("INSERT INTO dir_includes (volid, path, selected, frn) VALUES (?, ?, ?, 1)");
        ASSERT_TRUE(execSql(db_, insert, {volid(), "/home/bob", "y"}));
        ASSERT_TRUE(execSql(db_, insert, {volid(), "/work", "y"}));
        ASSERT_TRUE(execSql(db_, insert, {volid(), "/", "n"}));
        ASSERT_TRUE(execSql(db_, insert, {testVolid(9), "/", "y"}));  // not mounted
    }

    static QString volid() { return kUuid.toLower().replace('-', '_'); }

    bool reload(PathFilter& filter)
    {
        DbConnection::Lock lock(db_);
        return filter.reload(lock.database());
    }

    static inline LoopVolume* volume_ = nullptr;
    QString mount_;
    DbConnection db_;
};

}  // namespace

TEST_F(PathFilterTest, AcceptsPathsInProtectedFoldersExceptJunkAndSystemAreas)
{
    PathFilter filter;
    EXPECT_FALSE(filter.accept(mount_ + "/home/bob/documents/a.txt"));  // nothing before the first reload

    ASSERT_TRUE(reload(filter));
    EXPECT_EQ(filter.folders(), (QSet<QString>{mount_ + "/home/bob", mount_ + "/work"}));
    EXPECT_EQ(filter.profileRoot(), MachineRootEnvironment::rootPath() + "/home");

    const QString root = MachineRootEnvironment::rootPath();
    struct Case {
        QString path;
        bool accepted;
    };
    const Case cases[] = {
        {mount_ + "/home/bob/documents/a.txt", true},
        {mount_ + "/home/bob", true},
        {mount_ + "/home/bob/appdata/local/temp", true},  // the fragment needs its trailing '/'
        {mount_ + "/home/bob/appdata/local/temp/x.tmp", false},
        {mount_ + "/home/bob/appdata/roaming/mozilla/firefox/profiles/abc/places.sqlite", false},
        {mount_ + "/home/bob/Cookies/index.dat", false},
        {mount_ + "/home/bobby/x", false},
        {mount_ + "/work/.netbeans/cache/x", true},  // outside the profile root
        {mount_ + "/home/bob/lost+found/x", false},
        {mount_ + "/lost+found/x", false},
        {mount_ + "/elsewhere", false},
        {root + "/home/bob/documents/a.txt", true},  // another spelling of a protected path
        {root + "/proc/documents/a.txt", false},     // the same file seen through /proc
        {dataFolder() + "bob/documents/a.txt", false},  // or through the data folder
    };
    for (const Case& c : cases)
        EXPECT_EQ(filter.accept(c.path), c.accepted) << c.path.toStdString();
}

// What programs make again by themselves inside a home folder: the folder
// itself and files that merely bear its name are kept, and the names are
// those on disk, case and all.
TEST_F(PathFilterTest, HomeCachesTrashAndThumbnailsAreNotBackedUp)
{
    PathFilter filter;
    ASSERT_TRUE(reload(filter));
    struct Case {
        const char* path;
        bool accepted;
    };
    const Case cases[] = {
        {"/home/bob/.cache/thumbnails/normal/a.png", false},
        {"/home/bob/.cache/x", false},
        {"/home/bob/.thumbnails/large/b.png", false},
        {"/home/bob/.local/share/Trash/files/report.odt", false},
        {"/home/bob/.mozilla/firefox/abc.default/cache2/entries/E1", false},
        {"/home/bob/.config/Code/Cache/data_0", false},
        {"/home/bob/.config/Code/GPUCache/data_1", false},
        {"/home/bob/.config/Code/Code Cache/js/index", false},
        {"/home/bob/.config/google-chrome/Default/GPUCache/data_2", false},
        {"/home/bob/.cache", true},                // the folder itself
        {"/home/bob/documents/.cache", true},      // a file of that name
        {"/home/bob/projects/.cache/x", true},     // only the home folder's own
        {"/home/bob/my.cache/x", true},
        {"/home/bob/.cachex/x", true},
        {"/home/bob/.local/share/Trash", true},    // the folder itself
        {"/home/bob/.local/share/trash/x", true},  // not the desktop's trash
        {"/home/bob/.mozilla/firefox/abc.default/places.sqlite", true},
        {"/home/bob/.mozilla/firefox/cache2/x", true},  // no profile between
        {"/home/bob/.config/Cache/x", true},            // no program between
        {"/home/bob/.config/Code/User/Cache/x", true},  // two levels between
        {"/home/bob/documents/GPUCache", true},
        {"/work/.cache/x", true},  // outside the home folders
    };
    for (const Case& c : cases) {
        const QString path = mount_ + c.path;
        QDir().mkpath(QFileInfo(path).path());
        if (!QFileInfo(path).isDir())
            writeFileBytes(path, "x");
    }
    const QString root = MachineRootEnvironment::rootPath();
    for (const Case& c : cases) {
        // The volume's own spelling and the machine's, through the link.
        EXPECT_EQ(filter.accept(mount_ + c.path), c.accepted) << c.path;
        if (QString(c.path).startsWith("/home/")) {
            EXPECT_EQ(filter.accept(root + c.path), c.accepted) << root.toStdString() << c.path;
        }
    }
}

TEST_F(PathFilterTest, FailedReloadKeepsTheOldFoldersAndUnselectedRowsCountForNothing)
{
    SKIP_UNLESS_SQLITE3();
    PathFilter filter;
    ASSERT_TRUE(reload(filter));
    const QSet<QString> before = filter.folders();
    {
        SqliteLocker locker(db_.connectionName(), QStringLiteral("BEGIN EXCLUSIVE"));
        ASSERT_TRUE(locker.locked());
        EXPECT_FALSE(reload(filter));
    }
    EXPECT_EQ(filter.folders(), before);
    EXPECT_TRUE(filter.accept(mount_ + "/home/bob/documents/a.txt"));

    ASSERT_TRUE(execSql(db_, "UPDATE dir_includes SET selected='n'"));
    ASSERT_TRUE(reload(filter));
    EXPECT_TRUE(filter.folders().isEmpty());
    EXPECT_FALSE(filter.accept(mount_ + "/home/bob/documents/a.txt"));
}

TEST_F(PathFilterTest, CatalogRefreshReportsAFailureAndKeepsBothFilters)
{
    SKIP_UNLESS_SQLITE3();
    SQLiteCatalog catalog(catalogDbPath());
    ASSERT_TRUE(catalog.open());
    ASSERT_TRUE(catalog.refreshFilters());
    EXPECT_EQ(PathFilter::instance().folders(), (QSet<QString>{mount_ + "/home/bob", mount_ + "/work"}));
    EXPECT_FALSE(FileFilter::instance().accept("setup.exe"));
    {
        SqliteLocker locker(catalog.optionsDb().connectionName(), QStringLiteral("BEGIN EXCLUSIVE"));
        ASSERT_TRUE(locker.locked());
        EXPECT_FALSE(catalog.refreshFilters());
    }
    EXPECT_EQ(PathFilter::instance().folders(), (QSet<QString>{mount_ + "/home/bob", mount_ + "/work"}));
    EXPECT_FALSE(FileFilter::instance().accept("setup.exe"));
}

TEST_F(PathFilterTest, IncludedFolderTestsOfTheServiceAndThePrograms)
{
    struct Case {
        QString path;
        bool touches;  // the service: any row of the volume, either direction
        bool inside;   // the programs: selected rows, the path inside
    };
    const Case cases[] = {
        {mount_ + "/home/bob/documents/a.txt", true, true},
        {mount_ + "/home/bob", true, true},
        {mount_ + "/home", true, false},       // contains a protected folder
        {mount_ + "/lost+found", true, false},  // inside the unselected row "/"
        {mount_ + "/home/bobby/x", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(touchesIncludedDir(db_, volid(), c.path), c.touches) << c.path.toStdString();
        EXPECT_EQ(isInSelectedDir(db_, volid(), c.path), c.inside) << c.path.toStdString();
    }
    EXPECT_FALSE(touchesIncludedDir(db_, testVolid(9), "/anything"));
    EXPECT_THROW(touchesIncludedDir(db_, "x' OR 'a'='a", "/x"), MorluxException);
}
