#include "foundation/Settings.h"
#include "platform/DataProtection.h"
#include "service/SettingsCommand.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/TemporaryAccounts.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct stat statOf(const QString& path)
{
    struct stat st {};
    ::lstat(path.toLocal8Bit().constData(), &st);
    return st;
}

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

// Setting the administrators group takes the machine key and the secrets
// with it at once: members of the new group read them, members of the old one
// no longer do. A link among the secrets is never followed.
TEST(SettingsCommand, SettingTheAdministratorsGroupHandsItTheKeys)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a group and to give files groups";
    TemporaryAccounts accounts;
    if (!accounts.made())
        GTEST_SKIP() << "groupadd/useradd failed; cannot make a group";
    TempMachineRoot root;
    ASSERT_EQ(settingsCommand({"set", "ADMIN_GROUP", "root"}).code, 0);
    ASSERT_TRUE(writeDataPassPhrase("the-pass-phrase"));
    ASSERT_FALSE(encodePassword("nas password").isEmpty());
    const QString elsewhere = root.path("/elsewhere");
    writeFileBytes(elsewhere, "not a secret");
    const struct stat before = statOf(elsewhere);
    ASSERT_TRUE(QFile::link(elsewhere, secretsKeyFolder() + "/=linked"));
    const QString passPhrase = secretsKeyFolder() + "/=data_pass_phrase";
    ASSERT_EQ(statOf(passPhrase).st_gid, 0u);

    const CommandRun set = settingsCommand({"set", "ADMIN_GROUP", accounts.group});
    EXPECT_EQ(set.code, 0) << set.err.toStdString();
    struct Expected {
        QString path;
        mode_t mode;
    };
    const Expected expected[] = {{secretsKeyFolder(), 0750},
                                 {passPhrase, 0640},
                                 {platform::machineKeyPath(), 0640},
                                 {QFileInfo(platform::machineKeyPath()).absolutePath(), 0750}};
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.path.toStdString());
        EXPECT_EQ(statOf(e.path).st_gid, accounts.groupId());
        EXPECT_EQ(statOf(e.path).st_mode & 07777, e.mode);
    }
    EXPECT_EQ(statOf(elsewhere).st_gid, before.st_gid);
    EXPECT_EQ(statOf(elsewhere).st_mode, before.st_mode);
    EXPECT_EQ(readDataPassPhrase(), "the-pass-phrase");
}
