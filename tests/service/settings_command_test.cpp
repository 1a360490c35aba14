#include "catalog/DbConnection.h"
#include "catalog/OptionsDatabase.h"
#include "catalog/SqlExec.h"
#include "catalog/PendingDatabase.h"
#include "catalog/SQLiteCatalog.h"
#include "foundation/DataFolder.h"
#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "foundation/CommandPipe.h"
#include "foundation/state/EngineState.h"
#include "storage/FileStore.h"
#include "storage/StoreLayout.h"
#include "foundation/Registry.h"
#include "foundation/Settings.h"
#include "platform/DataProtection.h"
#include "service/SettingsCommand.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/TemporaryAccounts.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestUser.h"
#include "tests/support/WaitUntil.h"

#include "platform/UniqueFd.h"
#include "tests/support/WaitUntil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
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

// Runs the command with input as its standard input, a pipe.
CommandRun settingsCommand(const QStringList& arguments, const QByteArray& input = QByteArray())
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return {-1, {}, "no pipe"};
    platform::UniqueFd reading(ends[0]);
    {
        platform::UniqueFd writing(ends[1]);
        if (::write(writing.get(), input.constData(), input.size()) != input.size())
            return {-1, {}, "the input did not fit the pipe"};
    }
    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    const int code = runSettingsCommand(arguments, outStream, errStream, reading.get());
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
        // A secret comes as a line of input, anything else as an argument.
        const bool secret = QByteArray(c.name) == "DATA_PASS_PHRASE";
        const auto setTo = [&](const char* value) {
            return secret ? settingsCommand({"set", c.name}, QByteArray(value) + "\n")
                          : settingsCommand({"set", c.name, value});
        };
        EXPECT_EQ(setTo(c.good).code, 0);
        const CommandRun bad = setTo(c.bad);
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

namespace {

// The text a setting holds now; "(not set)" when it is missing.
QString storedText(const char* name)
{
    const CommandRun get = settingsCommand({"get", name});
    return get.code == 0 ? get.out.chopped(1) : QStringLiteral("(not set)");
}

}  // namespace

// The store's hosts and certificate file are checked when they are set, as
// the stores would check them at the service's next pass: a bad one is a
// usage error and leaves the value before it.
TEST(SettingsCommand, StoreHostsAndTheCaFileAreCheckedWhenSet)
{
    TempMachineRoot root;
    const QString caFile = root.path("/ca.pem");
    writeFileBytes(caFile, "-----BEGIN CERTIFICATE-----\n");
    struct Case {
        const char* name;
        QString value;
        bool taken;
    };
    const Case cases[] = {
        {"S3_HOST", "http://127.0.0.1:9000", true},
        {"S3_HOST", "http://127.0.0.1:9000/bucket", false},
        {"S3_HOST", "my host.example", false},
        {"S3_HOST", "ftp://s3.example", false},
        {"S3_HOST", "https://user:secret@s3.example", false},
        {"S3_HOST", "s3.example:8443", true},
        {"NAS_HOST", "/srv/nas", true},
        {"NAS_HOST", "store/here", false},
        {"NAS_HOST", " /srv/other", false},
        {"NAS_HOST", "smb://server", false},
        {"NAS_HOST", "smb://user:secret@server/share", false},
        {"NAS_HOST", "smb://server:4455/my share/folder", true},
        {"NAS_HOST", "\\\\server\\share\\folder", true},
        {"S3_CA_FILE", caFile, true},
        {"S3_CA_FILE", "ca.pem", false},
        {"S3_CA_FILE", root.path("/no-such-ca.pem"), false},
        {"S3_CA_FILE", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value.toStdString());
        const QString before = storedText(c.name);
        const CommandRun set = settingsCommand({"set", c.name, c.value});
        if (c.taken) {
            EXPECT_EQ(set.code, 0) << set.err.toStdString();
            EXPECT_EQ(storedText(c.name), c.value);
        } else {
            EXPECT_EQ(set.code, 2);
            EXPECT_TRUE(set.err.contains(QString(c.name) + " takes ")) << set.err.toStdString();
            EXPECT_EQ(storedText(c.name), before);
        }
    }
    const CommandRun usage = settingsCommand({"set", "S3_CA_FILE"});
    EXPECT_TRUE(usage.err.contains("S3_CA_FILE")) << usage.err.toStdString();
    EXPECT_TRUE(usage.err.contains("NAS_LOCAL_FOLDER")) << usage.err.toStdString();
    ASSERT_EQ(settingsCommand({"set", "S3_CA_FILE", caFile}).code, 0);
    EXPECT_EQ(readS3CaFile(), caFile);

    // The store type in any case, stored as the readers compare it.
    for (const auto& [typed, stored] : {std::pair{"s3", "S3"}, {"Nas", "NAS"}, {"S3", "S3"}, {"nas", "NAS"}}) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(settingsCommand({"set", "StoreType", typed}).code, 0);
        EXPECT_EQ(storedText("StoreType"), stored);
    }
}

// A share is never a local folder: setting a share location as NAS_HOST
// clears NAS_LOCAL_FOLDER and says so, and the flag cannot be set for one.
TEST(SettingsCommand, AShareLocationClearsTheLocalFolderFlag)
{
    TempMachineRoot root;
    ASSERT_EQ(settingsCommand({"set", "StoreType", "NAS"}).code, 0);
    ASSERT_EQ(settingsCommand({"set", "NAS_HOST", root.path("/store")}).code, 0);
    const CommandRun local = settingsCommand({"set", "NAS_LOCAL_FOLDER", "1"});
    ASSERT_EQ(local.code, 0) << local.err.toStdString();
    EXPECT_TRUE(readNasLocalFolder());
    EXPECT_TRUE(settingsCommand({"list"}).out.contains("NAS_LOCAL_FOLDER\t1\n"));
    EXPECT_EQ(settingsCommand({"set", "NAS_LOCAL_FOLDER", "2"}).code, 2);

    for (const char* share : {"smb://127.0.0.1:4455/share/folder", "\\\\127.0.0.1\\share"}) {
        SCOPED_TRACE(share);
        ASSERT_EQ(settingsCommand({"set", "NAS_HOST", root.path("/store")}).code, 0);
        ASSERT_EQ(settingsCommand({"set", "NAS_LOCAL_FOLDER", "1"}).code, 0);
        const CommandRun set = settingsCommand({"set", "NAS_HOST", share});
        EXPECT_EQ(set.code, 0) << set.err.toStdString();
        EXPECT_TRUE(set.out.contains("NAS_LOCAL_FOLDER is now 0: a share location is never a local folder"))
            << set.out.toStdString();
        EXPECT_FALSE(readNasLocalFolder());

        const CommandRun flag = settingsCommand({"set", "NAS_LOCAL_FOLDER", "1"});
        EXPECT_EQ(flag.code, 2);
        EXPECT_TRUE(flag.err.contains("never a local folder")) << flag.err.toStdString();
        EXPECT_FALSE(readNasLocalFolder());
        EXPECT_EQ(settingsCommand({"set", "NAS_LOCAL_FOLDER", "0"}).code, 0);
    }
    // Once cleared there is nothing more to say.
    EXPECT_FALSE(settingsCommand({"set", "NAS_HOST", "smb://127.0.0.1/share"}).out.contains("NAS_LOCAL_FOLDER"));
}

// The databases are named by the store type: a type whose options database
// protects nothing is said so when it is set.
TEST(SettingsCommand, ANewStoreTypeWithoutProtectedFoldersIsSaidSo)
{
    TempMachineRoot root;
    const QString none = "No protected folders for store type %1; add one with MorluxOptions or the folder menu\n";
    EXPECT_EQ(settingsCommand({"set", "StoreType", "NAS"}).out, none.arg("NAS")) << "no store id yet";
    ASSERT_TRUE(writeStoreId("00112233445566778899aabbccddeeff"));
    {
        DbConnection options;
        ASSERT_TRUE(openOptionsDb(options, false));
        ASSERT_TRUE(execSql(options, "INSERT INTO dir_includes (volid, path, frn) VALUES (?, ?, ?)",
                            {QString(32, 'a'), "/home", 2}));
    }
    const CommandRun nas = settingsCommand({"set", "StoreType", "nas"});
    EXPECT_EQ(nas.code, 0);
    EXPECT_EQ(nas.out, "") << "the NAS databases protect a folder";
    const CommandRun s3 = settingsCommand({"set", "StoreType", "s3"});
    EXPECT_EQ(s3.code, 0);
    EXPECT_EQ(s3.out, none.arg("S3"));
    EXPECT_FALSE(QFileInfo::exists(dbsDir() + s3OptionsDbFileName("00112233445566778899aabbccddeeff")))
        << "asking made no database";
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
        process.waitForFinished(testsupport::kEventLimitMs);
        return std::make_pair(process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()));
    };
    EXPECT_EQ(run({"set", "RETENTION_DAYS", "30"}).first, 0);
    EXPECT_EQ(run({"get", "retention_days"}), std::make_pair(0, QString("30\n")));
    EXPECT_EQ(readRetentionDays(), 30);
    EXPECT_EQ(run({"set", "RETENTION_DAYS", "x"}).first, 2);

    // A secret through a pipe, as a script gives it; on the command line it
    // is refused.
    QProcess piped;
    piped.setProcessEnvironment(env);
    piped.start(MORLUX_SETTINGS_PATH, {"set", "DATA_PASS_PHRASE"});
    piped.write("piped-phrase-7\n");
    piped.closeWriteChannel();
    ASSERT_TRUE(piped.waitForFinished(testsupport::kEventLimitMs));
    EXPECT_EQ(piped.exitCode(), 0) << piped.readAllStandardError().constData();
    EXPECT_EQ(readDataPassPhrase(), "piped-phrase-7");
    EXPECT_EQ(run({"set", "DATA_PASS_PHRASE", "on-the-line"}).first, 2);
    EXPECT_EQ(readDataPassPhrase(), "piped-phrase-7");
}

namespace {

// What a secret setting holds now, as the service would read it.
QString storedSecret(const QString& name)
{
    if (name == "DATA_PASS_PHRASE")
        return readDataPassPhrase();
    RegistryKey key;
    if (key.open(QString::fromLatin1(settings::kSettingsKey), KeyRead) != 0)
        return QStringLiteral("(no settings key)");
    RegistryValue value;
    if (key.readValue(name, value) != 0)
        return QStringLiteral("(not set)");
    return decodePassword(value.text());
}

}  // namespace

// A secret on the command line is in /proc/<pid>/cmdline for every user to
// read: it is refused and nothing is written. Given as a line on standard
// input it is taken, and only that line.
TEST(SettingsCommand, SecretsComeFromInputAndNeverFromTheCommandLine)
{
    TempMachineRoot root;
    for (const char* name : {"NAS_PASS", "S3_PASS", "DATA_PASS_PHRASE"}) {
        SCOPED_TRACE(name);
        const CommandRun set = settingsCommand({"set", name}, "first-secret\nsecond-line\n");
        ASSERT_EQ(set.code, 0) << set.err.toStdString();
        EXPECT_EQ(storedSecret(name), "first-secret");

        const CommandRun onLine = settingsCommand({"set", name, "typed-on-the-line"}, "from-input\n");
        EXPECT_EQ(onLine.code, 2);
        EXPECT_TRUE(onLine.err.contains(QString(name) + " is a secret and is not taken on the command line"))
            << onLine.err.toStdString();
        EXPECT_TRUE(onLine.err.contains("give it on standard input: morlux-settings set " + QString(name)));
        EXPECT_FALSE(onLine.err.contains("typed-on-the-line"));
        EXPECT_EQ(storedSecret(name), "first-secret") << "nothing is written for a refused secret";

        // Input without a final newline still counts; no input, or a line
        // past the limit, writes nothing.
        EXPECT_EQ(settingsCommand({"set", name}, "no-newline").code, 0);
        EXPECT_EQ(storedSecret(name), "no-newline");
        const CommandRun none = settingsCommand({"set", name});
        EXPECT_EQ(none.code, 1);
        EXPECT_TRUE(none.err.contains("standard input ended before a line")) << none.err.toStdString();
        const CommandRun huge = settingsCommand({"set", name}, QByteArray(5000, 'x') + "\n");
        EXPECT_EQ(huge.code, 1);
        EXPECT_TRUE(huge.err.contains("longer than 4096 bytes")) << huge.err.toStdString();
        EXPECT_EQ(storedSecret(name), "no-newline");
    }
    // Other settings still take their value on the command line, and need one.
    EXPECT_EQ(settingsCommand({"set", "MAX_VERSIONS"}, "5\n").code, 2);
    EXPECT_EQ(settingsCommand({"set", "MAX_VERSIONS", "5"}).code, 0);
    EXPECT_EQ(readMaxVersions(), 5);
}

namespace {

// A pseudo-terminal whose far side a started program uses as its terminal.
class PseudoTerminal {
public:
    PseudoTerminal()
    {
        master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0)
            return;
        const char* name = ::ptsname(master_.get());
        if (!name)
            return;
        slavePath_ = QString::fromLocal8Bit(name);
        slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    }
    bool valid() const { return slave_.valid(); }
    QString slavePath() const { return slavePath_; }
    bool echoes() const
    {
        termios settings {};
        return ::tcgetattr(slave_.get(), &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    }
    void type(const QByteArray& bytes) const { (void)!::write(master_.get(), bytes.constData(), bytes.size()); }
    // What the terminal showed so far, read until it holds wanted or the
    // time is up.
    QByteArray shownUntil(const QByteArray& wanted, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!shown_.contains(wanted) && timer.elapsed() < timeoutMs) {
            pollfd ready{master_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            char buffer[256];
            const ssize_t got = ::read(master_.get(), buffer, sizeof buffer);
            if (got <= 0)
                break;
            shown_.append(buffer, got);
        }
        return shown_;
    }

private:
    platform::UniqueFd master_;
    platform::UniqueFd slave_;
    QString slavePath_;
    QByteArray shown_;
};

}  // namespace

// Typed at a terminal, the secret is not shown, and the terminal echoes
// again afterwards.
TEST(SettingsCommand, TheProgramReadsASecretFromATerminalWithoutEcho)
{
    TempMachineRoot root;
    PseudoTerminal terminal;
    if (!terminal.valid())
        GTEST_SKIP() << "no pseudo-terminal can be opened here";
    ASSERT_TRUE(terminal.echoes());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MORLUX_ROOT", root.path());
    QProcess process;
    process.setProcessEnvironment(env);
    process.setStandardInputFile(terminal.slavePath());
    process.setStandardErrorFile(terminal.slavePath(), QIODevice::Append);
    process.start(MORLUX_SETTINGS_PATH, {"set", "DATA_PASS_PHRASE"});
    ASSERT_TRUE(process.waitForStarted());
    const QByteArray prompt = "DATA_PASS_PHRASE: ";
    ASSERT_TRUE(terminal.shownUntil(prompt, testsupport::kEventLimitMs).contains(prompt)) << terminal.shownUntil(prompt, 0).constData();
    terminal.type("typed-unseen-42\n");
    ASSERT_TRUE(process.waitForFinished(testsupport::kEventLimitMs));
    EXPECT_EQ(process.exitCode(), 0);
    const QByteArray shown = terminal.shownUntil("\n", 2000);
    EXPECT_FALSE(shown.contains("typed-unseen")) << shown.constData();
    EXPECT_EQ(readDataPassPhrase(), "typed-unseen-42");
    EXPECT_TRUE(terminal.echoes()) << "the terminal's echo was left off";
}

// MAX_VERSIONS 0 is the clean-up mode that removes every backed-up file: the
// help says so, and it is set only when confirmed, never by a script that
// took it for "keep all".
TEST(SettingsCommand, CleanUpModeIsSaidAndSetOnlyWhenConfirmed)
{
    TempMachineRoot root;
    const CommandRun usage = settingsCommand({});
    EXPECT_TRUE(usage.err.contains("MAX_VERSIONS\tversions kept of a file (0: clean-up mode, every backed-up file is "
                                   "removed from the store)\n"))
        << usage.err.toStdString();
    EXPECT_TRUE(usage.err.contains("RETENTION_DAYS\tdays a deleted file's versions are kept (0: kept for ever)\n"))
        << usage.err.toStdString();
    EXPECT_FALSE(usage.err.contains("0: all"));

    ASSERT_EQ(settingsCommand({"set", "MAX_VERSIONS", "3"}).code, 0);
    const CommandRun refused = settingsCommand({"set", "MAX_VERSIONS", "0"}, "yes\n");
    EXPECT_EQ(refused.code, 2);
    EXPECT_TRUE(refused.err.contains("MAX_VERSIONS 0 is clean-up mode: the service removes every backed-up file from "
                                     "the store; confirm it on a terminal or give --yes"))
        << refused.err.toStdString();
    EXPECT_EQ(readMaxVersions(), 3) << "a piped yes is no confirmation";

    const CommandRun confirmed = settingsCommand({"set", "MAX_VERSIONS", "0", "--yes"});
    EXPECT_EQ(confirmed.code, 0) << confirmed.err.toStdString();
    EXPECT_EQ(readMaxVersions(), 0);
    EXPECT_EQ(settingsCommand({"set", "MAX_VERSIONS", "7"}).code, 0) << "any other number needs no confirmation";
    EXPECT_EQ(readMaxVersions(), 7);
    EXPECT_EQ(settingsCommand({"get", "MAX_VERSIONS", "--yes"}).code, 2);
}

// At a terminal the command asks, and only a yes sets clean-up mode.
TEST(SettingsCommand, CleanUpModeIsAskedAtATerminal)
{
    TempMachineRoot root;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MORLUX_ROOT", root.path());
    ASSERT_EQ(settingsCommand({"set", "MAX_VERSIONS", "4"}).code, 0);
    const struct {
        QByteArray typed;
        int code;
        int maxVersions;
    } cases[] = {{"\n", 1, 4}, {"no\n", 1, 4}, {"y\n", 0, 0}, {"yes\n", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.constData());
        ASSERT_EQ(settingsCommand({"set", "MAX_VERSIONS", "4"}).code, 0);
        PseudoTerminal terminal;
        if (!terminal.valid())
            GTEST_SKIP() << "no pseudo-terminal can be opened here";
        QProcess process;
        process.setProcessEnvironment(env);
        process.setStandardInputFile(terminal.slavePath());
        process.setStandardErrorFile(terminal.slavePath(), QIODevice::Append);
        process.start(MORLUX_SETTINGS_PATH, {"set", "MAX_VERSIONS", "0"});
        ASSERT_TRUE(process.waitForStarted());
        const QByteArray prompt = "Remove all backed up files? [y/N] ";
        ASSERT_TRUE(terminal.shownUntil(prompt, 120000).contains(prompt)) << terminal.shownUntil(prompt, 0).constData();
        EXPECT_TRUE(terminal.shownUntil(prompt, 0).contains("clean-up mode"));
        terminal.type(c.typed);
        ASSERT_TRUE(process.waitForFinished(120000));
        EXPECT_EQ(process.exitCode(), c.code);
        EXPECT_EQ(readMaxVersions(), c.maxVersions);
    }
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

namespace {

// Opens the file as a member of the group (with that group alone); 0 when
// the open worked, 1 when it was refused.
int openAsMember(uid_t member, gid_t group, const QString& path, int flags)
{
    return runInChild([&] {
        const gid_t nogroup = ::getgrnam("nogroup") ? ::getgrnam("nogroup")->gr_gid : 65534;
        if (::setgroups(1, &group) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
            ::setresuid(member, member, member) != 0)
            return 124;
        const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC, 0600);
        if (fd < 0)
            return 1;
        ::close(fd);
        return 0;
    });
}

// The console service, started and ended once it serves its socket.
bool startAndStopTheService(const QString& machineRoot)
{
    QProcess service;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MORLUX_ROOT", machineRoot);
    service.setProcessEnvironment(env);
    service.start(MORLUX_SVC_PATH, {"-d"});
    if (!service.waitForStarted())
        return false;
    const bool serving = testsupport::waitUntil([] { return QFileInfo::exists(commandPipePath()); }, 120000);
    ::kill(static_cast<pid_t>(service.processId()), SIGINT);
    return service.waitForFinished(120000) && serving;
}

}  // namespace

// Once ADMIN_GROUP names another group, the group used before keeps nothing
// the service gave it, whether the setting was made with the command or is
// found by the service when it starts: a member of the old group no longer
// writes the options database, reads the catalog, a log, the statistics or a
// stored object, or makes a file in dbs/; a member of the new group does.
TEST(SettingsCommand, AReplacedAdministratorsGroupKeepsNothingTheServiceGaveIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make groups and to run as their members";
    TemporaryAccounts before;
    TemporaryAccounts after;
    if (!before.made() || !after.made())
        GTEST_SKIP() << "groupadd/useradd failed; cannot make the groups";
    const uid_t oldMember = before.uidOf(before.member);
    const uid_t newMember = after.uidOf(after.member);
    const gid_t oldGroup = before.groupId();
    const gid_t newGroup = after.groupId();
    struct Case {
        const char* how;
        std::function<bool(const TempMachineRoot&)> change;
    };
    const Case cases[] = {
        {"morlux-settings set ADMIN_GROUP",
         [&](const TempMachineRoot&) { return settingsCommand({"set", "ADMIN_GROUP", after.group}).code == 0; }},
        {"the service's start",
         [&](const TempMachineRoot& root) {
             RegistryKey key;
             return key.create() == 0 && key.writeText("ADMIN_GROUP", after.group) == 0 &&
                    startAndStopTheService(root.path());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TempMachineRoot root;
        ::chmod(QFile::encodeName(root.path()).constData(), 0755);
        ASSERT_EQ(settingsCommand({"set", "ADMIN_GROUP", before.group}).code, 0);
        const QString id = newStoreId();
        ASSERT_TRUE(writeStoreId(id));
        // What the service makes for the administrators group.
        const QString options = dbsDir() + nasOptionsDbFileName(id);
        const QString catalog = dbsDir() + nasCatalogDbFileName(id);
        const QString pending = dbsDir() + nasPendingDbFileName(id);
        DbConnection optionsDb;
        ASSERT_TRUE(openOptionsDbAt(optionsDb, options, false));
        optionsDb.close();
        DbConnection pendingDb;
        ASSERT_TRUE(openPendingDbAt(pendingDb, pending));
        pendingDb.close();
        {
            SQLiteCatalog catalogDb(catalog);
            try {
                catalogDb.open();
            } catch (const MorluxException&) {
            }
        }
        // A program's log, made as every program makes its own.
        const QString log = logFolder() + "/MorluxTray.log";
        {
            QFile file;
            ASSERT_TRUE(openAdministratorsLog(file, log));
            file.write("a line for the administrators\r\n");
        }
        engineState().saveStats();
        const QString stats = dataFolderPath() + "tarvik.stats";
        QTemporaryDir storeFolder;
        ::chmod(QFile::encodeName(storeFolder.path()).constData(), 0755);
        const QString object = FileStore::objectPath(dataRoot(storeFolder.path()) + storeFolderName(id),
                                                     "0123456789abcdef0123456789abcdef");
        {
            FileStore store(storeFolder.path(), storeFolderName(id));
            ASSERT_TRUE(store.init());
            ASSERT_EQ(store.files().makeFolders(QFileInfo(object).absolutePath()), 0);
            store.files().createNew(object)->write("stored bytes", 12);
        }
        TestUser::letThrough(dbsDir() + "x");
        TestUser::letThrough(log);
        TestUser::letThrough(object);
        const QString planted = dbsDir() + "planted-by-the-old-member";
        ASSERT_EQ(openAsMember(oldMember, oldGroup, options, O_RDWR), 0) << "the old group never had the options";
        ASSERT_EQ(openAsMember(oldMember, oldGroup, object, O_RDONLY), 0) << "the old group never had the store";

        ASSERT_TRUE(c.change(root));
        {
            // The service makes its store ready again, as each start does.
            FileStore store(storeFolder.path(), storeFolderName(id));
            ASSERT_TRUE(store.init());
        }

        struct Access {
            QString path;
            int flags;
        };
        const Access accesses[] = {{options, O_RDWR}, {catalog, O_RDONLY}, {pending, O_RDONLY}, {log, O_RDONLY},
                                   {stats, O_RDONLY},  {object, O_RDONLY},  {planted, O_WRONLY | O_CREAT | O_EXCL}};
        for (const Access& a : accesses) {
            SCOPED_TRACE(a.path.toStdString());
            EXPECT_EQ(openAsMember(oldMember, oldGroup, a.path, a.flags), 1) << "the old group still has it";
            EXPECT_EQ(openAsMember(newMember, newGroup, a.path, a.flags), 0) << "the new group does not have it";
            if (a.flags & O_CREAT)
                QFile::remove(a.path);
            else
                EXPECT_EQ(statOf(a.path).st_gid, newGroup);
        }
        EXPECT_EQ(statOf(dbsDir()).st_gid, newGroup);
        EXPECT_EQ(statOf(logFolder()).st_gid, newGroup);
    }
}
