/*
 * Exercises a registry kept as folders and files: keys are folders and values are files inside
 * them. Each test gets its own temporary machine root, writes through one RegistryKey and mostly
 * reads back through a fresh one, so what is checked is the stored form and not something held by
 * the writer. Two tests add a second process, one to race a reader against a writer and one to try
 * the machine hive as an ordinary user. Others look straight at the folders for names, modes and
 * leftovers.
 */
#include "foundation/Registry.h"
#include "platform/SystemError.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempMachineRoot.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kKey = QStringLiteral("SOFTWARE\\MorluxTarvik");

// Keeps only the permission bits, so the result compares directly with an octal mode. A path that
// cannot be read gives 0.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    ::stat(path.toLocal8Bit().constData(), &st);
    return st.st_mode & 07777;
}

// Lets another user walk into the temporary root (made 0700).
void openRootToOthers(const TempMachineRoot& root)
{
    ::chmod(root.path().toLocal8Bit().constData(), 0755);
}

}  // namespace

TEST(Registry, AFailedOpenReadsNothing)
{
    TempMachineRoot root;
    RegistryKey key;
    EXPECT_EQ(key.open(kKey, KeyRead), platform::ErrorFileNotFound);
    EXPECT_FALSE(key.isOpen());
    // The key remembers the path and access it was asked for even though the open failed. close()
    // is what clears them.
    EXPECT_EQ(key.path(), kKey);
    EXPECT_EQ(key.access(), uint32_t(KeyRead));
    const RegistryValue value = key.readValue("MAX_VERSIONS");
    EXPECT_EQ(value.type, uint32_t(RegNone));
    EXPECT_TRUE(value.data.isEmpty());
    key.close();
    EXPECT_EQ(key.access(), 0u);
    EXPECT_TRUE(key.path().isEmpty());
}

TEST(Registry, ValuesRoundTripWithTheirTypesAndNamesMatchWithoutCase)
{
    TempMachineRoot root;
    {
        // The inner block destroys the writing key before the values are read through another one.
        RegistryKey key;
        ASSERT_EQ(key.create(kKey), 0);
        EXPECT_EQ(key.writeText("StoreType", QString::fromUtf8("NAS \xc3\xa9")), 0);
        EXPECT_EQ(key.writeDword("MAX_VERSIONS", 0xFFFFFFFFu), 0);
        EXPECT_EQ(key.writeQword("LAST_DB_BACKUP", 0x1122334455667788ull), 0);
        EXPECT_EQ(key.writeValue("list", RegistryValue::fromMultiText({"a", "bc"})), 0);
        // The length is given because the data starts with a zero byte, which would end a plain C
        // string at once.
        EXPECT_EQ(key.writeValue("raw", RegistryValue{RegBinary, QByteArray("\x00\x01/\xff", 4)}), 0);
        // Names that are not file names: separators, escapes, a leading dot, none at all.
        for (const QString& name : {QString("SHOW VERSIONS"), QString("a/b\\c"), QString("%41=x"), QString(".hidden"),
                                    QString()})
            EXPECT_EQ(key.writeText(name, "v:" + name), 0) << name.toStdString();
    }
    RegistryKey key;
    // Neither part of the path is spelled as it was created, so key names have to match without
    // case as well.
    ASSERT_EQ(key.open("software\\MORLUXTARVIK", KeyRead), 0);
    EXPECT_EQ(key.readValue("storetype").text(), QString::fromUtf8("NAS \xc3\xa9"));
    EXPECT_EQ(key.readValue("storetype").type, uint32_t(RegSz));
    const RegistryValue dword = key.readValue("max_versions");
    EXPECT_TRUE(dword.isDword());
    EXPECT_EQ(dword.data, QByteArray("\xff\xff\xff\xff", 4));
    EXPECT_EQ(key.readValue("Last_Db_Backup").qword(), 0x1122334455667788ull);
    EXPECT_EQ(key.readValue("LIST").multiText(), QStringList({"a", "bc"}));
    EXPECT_EQ(key.readValue("RAW").data, QByteArray("\x00\x01/\xff", 4));
    const std::pair<QString, QString> spellings[] = {
        {"SHOW VERSIONS", "show versions"}, {"a/b\\c", "A/B\\C"}, {"%41=x", "%41=X"}, {".hidden", ".HIDDEN"}, {"", ""}};
    for (const auto& [written, asked] : spellings)
        EXPECT_EQ(key.readValue(asked).text(), "v:" + written) << asked.toStdString();
    // This name was not written. An answer would mean that the stored name "%41=x" had been cut at
    // its equals sign.
    EXPECT_EQ(key.readValue("%41").type, uint32_t(RegNone));
    // Nothing escaped the key's folder.
    EXPECT_EQ(QDir(platform::registryHivePath(platform::RegistryHive::LocalMachine)).entryList(QDir::NoDotAndDotDot |
                                                                                                  QDir::AllEntries),
              QStringList({"SOFTWARE"}));
}

TEST(Registry, AValueIsOnlyTheTypeAndSizeItClaims)
{
    TempMachineRoot root;
    RegistryKey key;
    ASSERT_EQ(key.create(kKey), 0);
    // Three bytes are too few for a dword. Although the type says RegDword, isDword() is false and
    // dword() gives 0, not the 5 in the first byte.
    key.writeValue("short", RegistryValue{RegDword, QByteArray("\x05\x00\x00", 3)});
    key.writeValue("text", RegistryValue::fromText("5"));
    EXPECT_FALSE(key.readValue("short").isDword());
    EXPECT_EQ(key.readValue("short").dword(), 0u);
    EXPECT_FALSE(key.readValue("text").isDword());
    EXPECT_TRUE(key.readValue("text").isText());
    // Text of the expandable type can be read with text(), yet isText() holds only for the plain
    // type.
    EXPECT_TRUE(RegistryValue::fromText("x", RegExpandSz).text() == "x");
    EXPECT_FALSE(RegistryValue::fromText("x", RegExpandSz).isText());
}

TEST(Registry, AReaderSeesTheOldOrTheNewValueNeverHalf)
{
    TempMachineRoot root;
    RegistryKey key;
    ASSERT_EQ(key.create(kKey), 0);
    // Written before the fork so that the reader finds a value from its first read on. Its 10
    // bytes also fit the size rule used below.
    key.writeValue("grow", RegistryValue{RegBinary, QByteArray(10, 'a')});
    // Another process rewrites the value with ever larger fills of one byte.
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    // The child leaves through _exit() on both ways out, so it runs neither the rest of the test
    // nor the destructor of the temporary root that the parent still uses.
    if (writer == 0) {
        RegistryKey child;
        if (child.open(kKey, KeyAllAccess) != 0)
            ::_exit(1);
        // Size and fill both change with i: 1 gives 1007 bytes of 'b', 2 gives 2004 bytes of 'c'.
        // A mix of two neighbouring writes therefore holds two different bytes.
        for (int i = 1; i <= 300; ++i)
            child.writeValue("grow", RegistryValue{RegBinary, QByteArray(10 + i * 997, char('a' + i % 26))});
        ::_exit(0);
    }
    int reads = 0;
    for (;;) {
        const RegistryValue value = key.readValue("grow");
        ASSERT_EQ(value.type, uint32_t(RegBinary));
        ASSERT_FALSE(value.data.isEmpty());
        // All bytes must equal the first one, which catches a blend of old and new.
        ASSERT_EQ(value.data.count(value.data[0]), value.data.size()) << "mixed value after " << reads << " reads";
        // Catches a value cut short, which would still be of one byte: 1007 - 10 is a multiple of
        // 997, but 1000 - 10 leaves 990.
        ASSERT_EQ((value.data.size() - 10) % 997, 0);
        ++reads;
        int status = 0;
        // WNOHANG keeps the reader going while the writer works, and the loop ends only once the
        // writer has exited.
        if (::waitpid(writer, &status, WNOHANG) == writer) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            break;
        }
    }
    // The last write is complete: 10 + 299100 = 299110 bytes.
    EXPECT_EQ(key.readValue("grow").data.size(), 10 + 300 * 997);
    // No temporary file is left behind.
    QDir folder(QFileInfo(platform::registryHivePath(platform::RegistryHive::LocalMachine) + "/SOFTWARE/MorluxTarvik")
                    .absoluteFilePath());
    // QDir::Hidden is needed for names that start with a dot to be listed at all.
    EXPECT_EQ(folder.entryList(QDir::Hidden | QDir::Files).filter(".tmp-").size(), 0);
}

TEST(Registry, DeleteTreeRemovesEveryLevel)
{
    TempMachineRoot root;
    // A itself is not listed here: creating A1 below it makes the missing parent too.
    for (const char* path : {"SOFTWARE\\MorluxTarvik\\A\\A1", "SOFTWARE\\MorluxTarvik\\A\\A2", "SOFTWARE\\MorluxTarvik\\B",
                             "SOFTWARE\\Other"}) {
        RegistryKey key;
        ASSERT_EQ(key.create(path), 0);
        key.writeDword("v", 1);
    }
    {
        RegistryKey key;
        ASSERT_EQ(key.open(kKey, KeyRead), 0);
        QStringList names;
        // A default-made iterator serves as the end. Only direct subkeys come out, so A1 and A2
        // are not among the names.
        for (RegistrySubkeyIterator it(key); it != RegistrySubkeyIterator(); ++it)
            names << *it;
        EXPECT_EQ(names, QStringList({"A", "B"}));
        key.deleteTree();
    }
    RegistryKey key;
    EXPECT_EQ(key.open(kKey, KeyRead), platform::ErrorFileNotFound);
    // The neighbouring key has to survive the deletion with its value, and further down the shared
    // parent has to survive both deletions.
    ASSERT_EQ(key.open("SOFTWARE\\Other", KeyRead), 0);
    EXPECT_EQ(key.readValue("v").dword(), 1u);
    key.deleteTree();  // a key without subkeys goes alone
    EXPECT_EQ(key.open("SOFTWARE\\Other", KeyRead), platform::ErrorFileNotFound);
    EXPECT_EQ(key.open("SOFTWARE", KeyRead), 0);
}

TEST(Registry, UserHiveLivesInTheUserConfigFolder)
{
    TempMachineRoot root;
    // The variable belongs to the whole process, so its old value is kept and put back for later
    // tests.
    const QByteArray old = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", root.path("/home/u/.config").toLocal8Bit());
    {
        RegistryKey key(RegistryRoot::CurrentUser);
        ASSERT_EQ(key.create(kKey), 0);
        key.writeDword("SHOW VERSIONS", 1);
    }
    EXPECT_TRUE(QFileInfo(root.path("/home/u/.config/morlux/registry/HKCU/SOFTWARE/MorluxTarvik")).isDir());
    EXPECT_EQ(modeOf(root.path("/home/u/.config/morlux/registry/HKCU/SOFTWARE")), mode_t(0700));
    RegistryKey machine;
    EXPECT_NE(machine.open(kKey, KeyRead), 0);
    // A null result means the variable was not set, which differs from set but empty, so it is
    // unset again.
    if (old.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", old);
}

TEST(Registry, MachineHiveIsWritableByRootOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to write the machine hive as root and try it as another user";
    TempMachineRoot root;
    // Without this the child could not walk into the root, and its refusals would say nothing
    // about the modes of the hive.
    openRootToOthers(root);
    {
        RegistryKey key;
        ASSERT_EQ(key.create(kKey), 0);
        key.writeDword("MAX_VERSIONS", 7);
        key.writeValue("secret", RegistryValue::fromText("s"), platform::RegistryValueAccess::OwnerOnly);
    }
    const QString hive = platform::registryHivePath(platform::RegistryHive::LocalMachine);
    EXPECT_EQ(modeOf(hive), mode_t(0755));
    EXPECT_EQ(modeOf(hive + "/SOFTWARE/MorluxTarvik"), mode_t(0755));
    // The value's file is named by an equals sign and the name in lower case, whatever spelling
    // was used to write it.
    EXPECT_EQ(modeOf(hive + "/SOFTWARE/MorluxTarvik/=max_versions"), mode_t(0644));
    EXPECT_EQ(modeOf(hive + "/SOFTWARE/MorluxTarvik/=secret"), mode_t(0600));

    const int result = runAsNobody([] {
        RegistryKey key;
        if (key.open(kKey, KeyRead) != 0 || key.readValue("MAX_VERSIONS").dword() != 7)
            return 10;
        // This form of readValue() returns the error code, so a refused read can be told from a
        // value that does not exist.
        RegistryValue secret;
        if (key.readValue("secret", secret) != platform::ErrorAccessDenied)
            return 11;
        if (key.open(kKey, KeyAllAccess) != platform::ErrorAccessDenied)
            return 12;
        if (key.writeDword("MAX_VERSIONS", 1) == 0)
            return 13;
        if (key.create("SOFTWARE\\Elsewhere") != platform::ErrorAccessDenied)
            return 14;
        return 0;
    });
    EXPECT_EQ(result, 0);
    RegistryKey key;
    ASSERT_EQ(key.open(kKey, KeyRead), 0);
    // Read again as root to show that the refused write left the 7 in place.
    EXPECT_EQ(key.readValue("MAX_VERSIONS").dword(), 7u);
}
