#include "foundation/Settings.h"
#include "service/SettingsCommand.h"
#include "tests/support/TempMachineRoot.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

struct CommandRun {
    int code;
    QString out;
    QString err;
};

CommandRun settingsCommand(const QStringList& arguments)
{
    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    const int code = runSettingsCommand(arguments, outStream, errStream);
    outStream.flush();
    errStream.flush();
    return {code, out, err};
}

}  // namespace

// Values are checked against their setting's type: a wrong one is a usage
// error and leaves the stored value as it was.
TEST(SettingsCommand, SetChecksEachTypeAndKeepsTheValueOnABadOne)
{
    TempMachineRoot root;
    struct Case {
        const char* name;
        const char* bad;
        const char* good;
    };
    const Case cases[] = {
        {"MAX_VERSIONS", "-3", "7"},   {"MAX_VERSIONS", "seven", "8"}, {"VSS_INTERVAL", "0", "6"},
        {"PAUSE", "2", "1"},           {"StoreType", "FTP", "NAS"},    {"ADMIN_GROUP", "no-such-group-4711", "root"},
        {"STORE_ID", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcdef"},
        {"DATA_PASS_PHRASE", "with a space", "only-printable-ASCII~!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settingsCommand({"set", c.name, c.good}).code, 0);
        const CommandRun bad = settingsCommand({"set", c.name, c.bad});
        EXPECT_EQ(bad.code, 2);
        EXPECT_TRUE(bad.err.contains(" takes ")) << bad.err.toStdString();
    }
    EXPECT_EQ(readMaxVersions(), 8);
    EXPECT_EQ(readVssInterval(), 6);
    EXPECT_TRUE(readPause());
    EXPECT_EQ(readAdministratorsGroup(), "root");
    EXPECT_EQ(readStoreId(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(readDataPassPhrase(), "only-printable-ASCII~!");
    StoreSettings store;
    store.readStoreSettings();
    EXPECT_EQ(store.storeType, "NAS");

    EXPECT_EQ(settingsCommand({"set", "NO_SUCH_SETTING", "1"}).code, 2);
    EXPECT_EQ(settingsCommand({"set", "LAST_DB_BACKUP", "1"}).code, 2);
    EXPECT_EQ(settingsCommand({"frobnicate"}).code, 2);
    EXPECT_EQ(settingsCommand({}).code, 2);
}

// Secrets never show in a listing or a plain get; root sees one when it asks.
TEST(SettingsCommand, SecretsAreShownOnlyToRootWhenAsked)
{
    TempMachineRoot root;
    ASSERT_TRUE(writeStoreId("00112233445566778899aabbccddeeff"));
    const QString phrase = readDataPassPhrase();
    ASSERT_EQ(settingsCommand({"set", "StoreType", "NAS"}).code, 0);
    ASSERT_EQ(settingsCommand({"set", "MAX_VERSIONS", "3"}).code, 0);
    const CommandRun list = settingsCommand({"list"});
    EXPECT_EQ(list.code, 0);
    EXPECT_TRUE(list.out.contains("MAX_VERSIONS\t3\n")) << list.out.toStdString();
    EXPECT_TRUE(list.out.contains("STORE_ID\t00112233445566778899aabbccddeeff\n"));
    EXPECT_TRUE(list.out.contains("DATA_PASS_PHRASE\t(secret)\n")) << list.out.toStdString();
    EXPECT_TRUE(list.out.contains("NAS_PASS\t(not set)\n")) << list.out.toStdString();
    EXPECT_FALSE(list.out.contains(phrase));

    const CommandRun plain = settingsCommand({"get", "DATA_PASS_PHRASE"});
    EXPECT_EQ(plain.code, 2);
    EXPECT_TRUE(plain.out.isEmpty());
    EXPECT_FALSE(plain.err.contains(phrase));
    EXPECT_EQ(settingsCommand({"get", "MAX_VERSIONS"}).out, "3\n");
    EXPECT_EQ(settingsCommand({"get", "RETENTION_DAYS"}).code, 1);
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to read a secret";
    EXPECT_EQ(settingsCommand({"get", "DATA_PASS_PHRASE", "--show-secret"}).out, phrase + "\n");
}

// The program itself, on the machine root it is given.
TEST(SettingsCommand, TheProgramSetsAndGets)
{
    TempMachineRoot root;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MORLUX_ROOT", root.path());
    const auto run = [&](const QStringList& arguments) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(MORLUX_SETTINGS_PATH, arguments);
        process.waitForFinished(10000);
        return std::make_pair(process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()));
    };
    EXPECT_EQ(run({"set", "RETENTION_DAYS", "30"}).first, 0);
    EXPECT_EQ(run({"get", "retention_days"}), std::make_pair(0, QString("30\n")));
    EXPECT_EQ(readRetentionDays(), 30);
    EXPECT_EQ(run({"set", "RETENTION_DAYS", "x"}).first, 2);
}
