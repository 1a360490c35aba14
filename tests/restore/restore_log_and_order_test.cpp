/*
 * Covers the restore log on disk and the order of items in the Type column. A log gets a ".boot"
 * file beside it holding the id of the current boot; a later check compares that id with the
 * running one and deletes both files when they differ. The log's mode and group are read back with
 * stat() after a RestoreContext has written a line. The ordering test uses a site with fixed type
 * names, so the result does not depend on the machine's own file types.
 */
#include "foundation/Registry.h"
#include "foundation/ServiceLog.h"
#include "platform/UnixGroups.h"
#include "restore_browser/CMorluxFileItem.h"
#include "restore_browser/CMorluxNSEFolder.h"
#include "restore_browser/RestoreLogLifetime.h"
#include "restore_browser/RestoreRun.h"
#include "tests/restore/RestoreTestSupport.h"
#include "tests/support/TempMachineRoot.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform;

TEST(RestoreLogLifetime, ALogOfAnEarlierBootIsDeletedAndOthersStay)
{
    const QByteArray boot = currentBootId();
    if (boot.isEmpty())
        GTEST_SKIP() << "the kernel gives no boot id here";
    QTemporaryDir dir;
    const QString log = dir.path() + "/restore.txt";
    struct Case {
        const char* name;
        QByteArray tag;  // empty: no tag file
        bool kept;
    };
    // Only a tag with another boot's id leads to deletion. A log without a tag is kept, because
    // nothing shows which boot it came from.
    const Case cases[] = {
        {"this boot", boot, true},
        {"earlier boot", "00000000-1111-2222-3333-444444444444", false},
        {"untagged", QByteArray(), true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        writeFileBytes(log, "C:/x.txt, cannot overwrite file.\n");
        // The cases share one path, so a tag left by the case before would make the untagged case
        // a tagged one.
        QFile::remove(log + ".boot");
        if (!test.tag.isEmpty())
            writeFileBytes(log + ".boot", test.tag + "\n");
        deleteIfFromEarlierBoot(log);
        EXPECT_EQ(QFileInfo::exists(log), test.kept);
        // The tag goes together with its log and is not created for a log that had none.
        EXPECT_EQ(QFileInfo::exists(log + ".boot"), test.kept && !test.tag.isEmpty());
    }
    // A run's log is tagged with the boot it was written in.
    writeFileBytes(log, "line\n");
    // Despite its name this deletes nothing now: it writes the tag, and the log survives the check
    // for as long as the boot id stays the same.
    deleteAtRestart(log);
    EXPECT_EQ(readFileBytes(log + ".boot").trimmed(), boot);
    deleteIfFromEarlierBoot(log);
    EXPECT_TRUE(QFileInfo::exists(log));
}

// The restore log lists restored file names: it and its boot tag are
// readable by the owner and the administrators group only from the moment
// they exist, whatever the umask.
TEST(RestoreLogLifetime, TheLogAndItsTagAreClosedToOtherUsersFromTheStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a log the administrators group";
    // A file made by root normally gets root's own group, so finding nogroup on it shows that the
    // group was set on purpose.
    const std::optional<gid_t> admins = groupIdOf("nogroup");
    if (!admins)
        GTEST_SKIP() << "no group named nogroup on this machine";
    TempMachineRoot root;
    RegistryKey key;
    ASSERT_EQ(key.create(), 0);
    key.writeText("ADMIN_GROUP", "nogroup");
    ASSERT_FALSE(logFolder().isEmpty());
    // This mask would let a file made in the usual way be 0644, so the 0640 expected below has to
    // come from the code that creates it.
    const mode_t previous = ::umask(022);
    QString log;
    {
        // The inner scope ends the context before the files are examined; the path is copied out
        // first because it goes with the context.
        RestoreContext context(nullptr);
        context.writeLogLine("/vol/docs/a.txt, cannot overwrite file.");
        log = context.logPath;
    }
    ::umask(previous);
    // Makes sure the log was written below the temporary root and not in the machine's real log
    // folder.
    ASSERT_TRUE(log.startsWith(root.path()));
    QStringList made = {log};
    if (!currentBootId().isEmpty())
        made << log + ".boot";
    for (const QString& path : made) {
        struct stat status {};
        ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &status), 0) << path.toStdString();
        // The mask 07777 includes the set-id and sticky bits, so extra bits there would fail as
        // well.
        EXPECT_EQ(status.st_mode & 07777, 0640u) << path.toStdString();
        EXPECT_EQ(status.st_gid, *admins) << path.toStdString();
    }
    EXPECT_EQ(readFileBytes(log), "/vol/docs/a.txt, cannot overwrite file.\n");
}

namespace {

class TypeNameSite : public ScriptedSite {
public:
    QString typeNameOf(const QString& path) override
    {
        if (path.endsWith(".txt"))
            return "plain text document";
        if (path.endsWith(".png"))
            return "PNG image";
        return "Binary";
    }
};

}  // namespace

// The Type column sorts by the type names of the catalog names, letters
// compared without case; files always after folders.
TEST(FileItemOrder, TypeColumnComparesTypeNamesWithoutCase)
{
    TempMachineRoot root;
    TypeNameSite site;
    auto top = makeRef<CMorluxNSEFolder>();
    top->SetSite(&site);
    // Items find the type names through their parent folder, which holds the site, so each one is
    // attached to top before it is compared.
    auto item = [&](const char* name) {
        auto made = makeRef<CMorluxFileItem>(1, QString::fromLatin1(name), QString());
        made->setParentFolder(top.get());
        return made;
    };
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        // "png image" after "plain text document"; by code units it would be before.
        {"z.png", "a.txt", 1},
        {"a.txt", "z.png", -1},
        {"a.txt", "b.txt", 0},
        {"x.bin", "y.png", -1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.a) + " " + test.b);
        auto a = item(test.a);
        auto b = item(test.b);
        // Column 2 is the Type column. Only the sign matters, so the result is reduced to -1, 0 or
        // 1: "a.txt" and "b.txt" share a type name and give 0, with no fallback to the file name.
        const int result = a->CompareTo(*b, 2);
        EXPECT_EQ((result > 0) - (result < 0), test.sign);
    }
    auto folder = makeRef<CMorluxNSEFolder>(5, "docs", QString());
    // A folder has no type name to compare here; the file comes after it whatever the names are.
    EXPECT_EQ(item("a.txt")->CompareTo(*folder, 2), 1);
}
