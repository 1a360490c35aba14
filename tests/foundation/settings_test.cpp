/*
 * Stores settings through registry keys, often from a child process, and checks what the reader
 * functions of this process make of them: defaults, wrong types, wrong sizes, passwords, ids and
 * names. A test starts with its own temporary machine root, because the registry, the machine key
 * and the databases are all looked up under the current one. The process log is the exception: it
 * is opened once, before the tests, and stays in the root it was opened in. Checks on modes and
 * groups that need other users run in children that give up root, and are skipped without root.
 */
#include "foundation/DataFolder.h"
#include "foundation/MorluxException.h"
#include "foundation/Registry.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "platform/DataProtection.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempMachineRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include "platform/UnixGroups.h"
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <grp.h>
#include <unistd.h>

namespace {

const QString kSettings = QString::fromLatin1(settings::kSettingsKey);
// Has the only form the store id functions are shown to accept below: 32 hexadecimal digits in
// lower case.
const QString kId = QStringLiteral("0123456789abcdef0123456789abcdef");

// Every value of a test is written by a second process, as the setup, options
// and tray programs do, and read here.
void writeFromChild(const QString& keyPath, const std::function<void(RegistryKey&)>& write)
{
    const int code = runInChild([&] {
        RegistryKey key;
        // Opening comes first so that a test can write to the same key several times and keep its
        // earlier values; the key is created only when it cannot be opened.
        if (key.open(keyPath, KeyAllAccess) != 0 && key.create(keyPath) != 0)
            return 1;
        write(key);
        return 0;
    });
    // A failed assertion leaves only this helper. The test that called it is marked as failed but
    // runs on with the value missing.
    ASSERT_EQ(code, 0);
}

void writeSettings(const std::function<void(RegistryKey&)>& write) { writeFromChild(kSettings, write); }

// When stat fails the zeroed structure is returned, so a missing path shows up as mode 0 and fails
// the mode checks.
struct stat statOf(const QString& path)
{
    struct stat st {};
    ::stat(path.toLocal8Bit().constData(), &st);
    return st;
}

// Turns an expected exception into text that can be compared. Without an exception it returns a
// fixed phrase and leaves code untouched, so callers set code beforehand; exceptions of other
// types pass through and fail the test.
template <typename F>
QString thrownMessage(F&& f, int* code = nullptr)
{
    try {
        f();
    } catch (const MorluxException& e) {
        if (code)
            *code = e.code;
        return e.message();
    }
    return "(nothing thrown)";
}

// Filled once by the environment below and then constant. It cannot be worked out later, since
// logFolder follows the machine root of the running test while the log does not.
QString logPath;

// One machine root for the process's log, which stays where it was opened.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The root has to exist before the first use of the log, and the path is asked for while
        // this root is still the current one.
        root_ = std::make_unique<TempMachineRoot>();
        ServiceLog::instance().write("settings tests");
        logPath = logFolder() + "/" + ServiceLog::instance().fileName();
    }

private:
    // Held as a member so that the root outlives SetUp and the log can still be read by the tests.
    std::unique_ptr<TempMachineRoot> root_;
};

// Registered while globals are set up, before the tests run. GoogleTest takes ownership of the
// object and deletes it, so nothing here may.
const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

TEST(Settings, LimitsReadTheirDefaultsAndEdgeCases)
{
    struct Case {
        const char* name;
        std::optional<RegistryValue> stored;  // nothing: value missing
        int (*reader)();
        int expected;
    };
    // Typed as a DWORD but one byte short. The reader must fall back to 5 instead of padding the
    // bytes to 7.
    const RegistryValue threeBytes{RegDword, QByteArray("\x07\x00\x00", 3)};
    // The three readers treat odd numbers differently. For MAX_VERSIONS 0 stays 0, but 0xFFFFFFFF,
    // which is -1 as a signed number, becomes 1. VSS_INTERVAL replaces 0 and -3 by its default 12.
    // RETENTION_DAYS hands -2 through unchanged. A value of the wrong type counts as missing, even
    // when its text or number would make sense.
    const Case cases[] = {
        {"MAX_VERSIONS", std::nullopt, readMaxVersions, 5},
        {"MAX_VERSIONS", RegistryValue::fromText("7"), readMaxVersions, 5},
        {"MAX_VERSIONS", threeBytes, readMaxVersions, 5},
        {"MAX_VERSIONS", RegistryValue::fromQword(7), readMaxVersions, 5},
        {"MAX_VERSIONS", RegistryValue::fromDword(0), readMaxVersions, 0},
        {"MAX_VERSIONS", RegistryValue::fromDword(0xFFFFFFFFu), readMaxVersions, 1},
        {"MAX_VERSIONS", RegistryValue::fromDword(9), readMaxVersions, 9},
        {"VSS_INTERVAL", std::nullopt, readVssInterval, 12},
        {"VSS_INTERVAL", RegistryValue::fromDword(0), readVssInterval, 12},
        {"VSS_INTERVAL", RegistryValue::fromDword(uint32_t(-3)), readVssInterval, 12},
        {"VSS_INTERVAL", RegistryValue::fromDword(6), readVssInterval, 6},
        {"RETENTION_DAYS", std::nullopt, readRetentionDays, 0},
        {"RETENTION_DAYS", RegistryValue::fromDword(30), readRetentionDays, 30},
        {"RETENTION_DAYS", RegistryValue::fromDword(uint32_t(-2)), readRetentionDays, -2},
        {"RETENTION_DAYS", RegistryValue::fromText("30"), readRetentionDays, 0},
    };
    for (const Case& c : cases) {
        // A new root for each case keeps the value of the case before from standing in for a
        // missing one.
        TempMachineRoot root;
        writeSettings([&](RegistryKey& key) {
            // Leaves the key with some content when the tested value is missing. The case without
            // any key is checked after the loop.
            key.writeText("unrelated", "x");
            if (c.stored)
                key.writeValue(c.name, *c.stored);
        });
        EXPECT_EQ(c.reader(), c.expected) << c.name << " stored as type " << (c.stored ? c.stored->type : 0);
    }
    TempMachineRoot noKey;
    EXPECT_EQ(readMaxVersions(), 5);
    EXPECT_EQ(readVssInterval(), 12);
    EXPECT_EQ(readRetentionDays(), 0);
}

TEST(Settings, FlagsAreWrittenAsFourByteDwordsAndOnlyOneCountsAsSet)
{
    TempMachineRoot root;
    EXPECT_FALSE(readPause());
    EXPECT_FALSE(readSlowMode());
    writePause(true);  // creates the settings key
    writeSlowMode(true);
    EXPECT_TRUE(readPause());
    EXPECT_TRUE(readSlowMode());
    RegistryKey key;
    ASSERT_EQ(key.open(kSettings, KeyRead), 0);
    EXPECT_EQ(key.readValue("PAUSE").data, QByteArray("\x01\x00\x00\x00", 4));
    writePause(false);
    // Read through the key object opened before the change, so an open key must show later writes
    // and not a copy from the time of opening.
    EXPECT_EQ(key.readValue("PAUSE").data, QByteArray(4, '\0'));

    // Set means a DWORD of four bytes holding exactly 1. The number 2, the text 1 and a single
    // byte 1 all read as not set.
    for (const RegistryValue& odd : {RegistryValue::fromDword(2), RegistryValue::fromText("1"),
                                     RegistryValue{RegDword, QByteArray("\x01", 1)}}) {
        writeSettings([&](RegistryKey& k) { k.writeValue("SLOW_MODE", odd); });
        EXPECT_FALSE(readSlowMode()) << odd.type << " " << odd.data.size();
    }
}

TEST(Settings, ScheduleTimes)
{
    TempMachineRoot root;
    EXPECT_TRUE(readLastDbBackup().isNull());
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // With nothing stored the reader gives the current time, which must lie between the two clock
    // readings around it; a second read must give that same time again. The backup time above
    // differs: when missing, it is null.
    const QDateTime clean = readLastRetentionClean();
    EXPECT_GE(clean.toSecsSinceEpoch(), before);
    EXPECT_LE(clean.toSecsSinceEpoch(), QDateTime::currentSecsSinceEpoch());
    EXPECT_EQ(readLastRetentionClean(), clean);

    makeDbBackupDue();
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    const qint64 due = readLastDbBackup().toSecsSinceEpoch();
    // Due means a last backup one day, 86400 seconds, in the past. The clock was read before and
    // after the call, so the bounds hold even if a second passes in between.
    EXPECT_GE(due, before - 86400);
    EXPECT_LE(due, after - 86400);

    // The readers use the low 32 bits; the writers store them zero-extended.
    writeSettings([](RegistryKey& key) { key.writeQword("LAST_DB_BACKUP", 0xABCD000000000010ull); });
    // The low half of the stored number is 0x00000010, which is 16; the 0xABCD in the upper half
    // is ignored.
    EXPECT_EQ(readLastDbBackup().toSecsSinceEpoch(), 16);
    writeLastRetentionClean(QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
    RegistryKey key;
    ASSERT_EQ(key.open(kSettings, KeyRead), 0);
    // 1700000000 is 0x6553F100. Stored with the lowest byte first that gives 00 f1 53 65, followed
    // by four zero bytes for the upper half.
    EXPECT_EQ(key.readValue("LAST_RETEN_CLEAN").data, QByteArray::fromHex("00f1536500000000"));
    // These times are eight-byte values, so a DWORD counts as missing and the result is null, not
    // five seconds after the epoch.
    writeSettings([](RegistryKey& k) { k.writeDword("LAST_DB_BACKUP", 5); });
    EXPECT_TRUE(readLastDbBackup().isNull());
}

TEST(Settings, StoreSettingsFollowTheTripleRule)
{
    TempMachineRoot root;
    int code = 0;
    EXPECT_EQ(thrownMessage([] { StoreSettings().readStoreSettings(); }, &code), "Cannot open Morlux Key!");
    EXPECT_EQ(code, 2);
    // A store type that is not text is refused with its own message, different from the one for a
    // missing key.
    writeSettings([](RegistryKey& key) { key.writeDword("StoreType", 1); });
    EXPECT_EQ(thrownMessage([] { StoreSettings().readStoreSettings(); }), "Invalid Store Type!");

    // User, password and host of a store count only together. The S3 three are complete, and the
    // empty host is replaced by the default; the NAS three lack the password, so user and host
    // must read as empty although both are stored.
    writeSettings([](RegistryKey& key) {
        key.writeText("StoreType", "s3");
        key.writeText("S3_USER", "AKID");
        key.writeText("S3_PASS", QString::fromLatin1(QByteArray("secret").toBase64()));
        key.writeText("S3_HOST", "");
        key.writeText("NAS_USER", "bob");
        key.writeText("NAS_HOST", "//nas/share");  // NAS_PASS missing
    });
    StoreSettings s;
    s.readStoreSettings();
    EXPECT_EQ(s.storeType, "s3");  // kept exactly as stored
    EXPECT_EQ(s.s3User, "AKID");
    EXPECT_EQ(s.s3Secret, "secret");
    EXPECT_EQ(s.s3Host, settings::kDefaultS3Host);
    EXPECT_EQ(s.nasUser, "");
    EXPECT_EQ(s.nasHost, "");

    // Now the roles are swapped: without its user the S3 group is dropped as a whole, so the
    // stored password is not returned and example.net gives way to the default host, while the NAS
    // group is complete.
    writeSettings([](RegistryKey& key) {
        key.deleteValue("S3_USER");
        key.writeText("S3_HOST", "example.net");
        key.writeText("NAS_PASS", QString::fromLatin1(QByteArray("pw").toBase64()));
    });
    // A second object is used so that values from the first read cannot hide a field that was left
    // unfilled.
    StoreSettings t;
    t.readStoreSettings();
    EXPECT_EQ(t.s3User, "");
    EXPECT_EQ(t.s3Secret, "");
    EXPECT_EQ(t.s3Host, settings::kDefaultS3Host);
    EXPECT_EQ(t.nasUser, "bob");
    EXPECT_EQ(t.nasPassword, "pw");
    EXPECT_EQ(t.nasHost, "//nas/share");
}

TEST(Settings, StoreSettingsWriterProtectsPasswordsAndKeepsTheOtherType)
{
    TempMachineRoot root;
    StoreSettings nas;
    nas.storeType = "NAS";
    nas.nasUser = "bob";
    // The letter outside ASCII is a single Latin-1 byte, so the round trip also shows that the
    // password is not mangled by a change of encoding.
    nas.nasPassword = QString::fromLatin1("n\xe9-pass");
    nas.nasHost = "//nas/share";
    writeStoreSettings(nas);
    // The store type is left as constructed and reads back as S3 below. The write switches the
    // type but must leave the NAS values from the first write in place.
    StoreSettings s3;
    s3.s3User = "AKID";
    s3.s3Secret = "very secret";
    s3.s3Host = "";
    writeStoreSettings(s3);

    RegistryKey key;
    ASSERT_EQ(key.open(kSettings, KeyRead), 0);
    // Neither password may sit in the registry merely as Base64 of its plain text, which the
    // reader would accept as well; the reads further down alone would not notice.
    EXPECT_FALSE(key.readValue("S3_PASS").text().contains(QString::fromLatin1(QByteArray("very secret").toBase64())));
    EXPECT_NE(QByteArray::fromBase64(key.readValue("NAS_PASS").text().toLatin1()), QByteArray("n\xe9-pass"));
    StoreSettings read;
    read.readStoreSettings();
    EXPECT_EQ(read.storeType, "S3");
    EXPECT_EQ(read.s3Secret, "very secret");
    EXPECT_EQ(read.s3Host, settings::kDefaultS3Host);
    EXPECT_EQ(read.nasUser, "bob");
    EXPECT_EQ(read.nasPassword, QString::fromLatin1("n\xe9-pass"));
}

TEST(Settings, LoggingTheStoreSettingsShowsNoSecret)
{
    TempMachineRoot root;
    StoreSettings s;
    s.s3Secret = "TopSecretKey123";
    s.nasPassword = "NasPassword456";
    s.nasHost = "//nas/share";
    logStoreSettings(s);
    // Read from the root of the environment, not from the one made above, since the log stays
    // where it was first opened.
    const QByteArray log = readFileBytes(logPath);
    // The space before each text is the end of the time stamp and the blank line is the
    // terminator, so each value must be an entry of its own and not just occur somewhere.
    EXPECT_TRUE(log.contains(" Store Settings:\r\n\r\n"));
    EXPECT_TRUE(log.contains(" S3\r\n\r\n"));
    EXPECT_TRUE(log.contains(" s3.amazonaws.com\r\n\r\n"));
    EXPECT_TRUE(log.contains(" //nas/share\r\n\r\n"));
    EXPECT_FALSE(log.contains("TopSecretKey123"));
    EXPECT_FALSE(log.contains("NasPassword456"));
}

TEST(Settings, APasswordIsPlainBase64OrUnprotectsNeverAWrongPassword)
{
    TempMachineRoot root;
    // Decoding never makes the machine key.
    EXPECT_EQ(decodePassword(QString::fromLatin1(QByteArray("plain").toBase64())), "plain");
    EXPECT_FALSE(QFileInfo::exists(platform::machineKeyPath()));

    // Encoding, unlike decoding, makes the machine key when there is none; the file must then hold
    // 32 bytes.
    const QString stored = encodePassword(QString::fromLatin1("s3cr\xe9t"));
    ASSERT_FALSE(stored.isEmpty());
    struct stat st {};
    ASSERT_EQ(::stat(platform::machineKeyPath().toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(decodePassword(stored), QString::fromLatin1("s3cr\xe9t"));
    EXPECT_NE(encodePassword(QString::fromLatin1("s3cr\xe9t")), stored);  // a fresh nonce each time

    // A protected value that does not unprotect is an error, never its own
    // bytes taken as the password; a value too short to be one is plain.
    const QByteArray blob = QByteArray::fromBase64(stored.toLatin1());
    QByteArray tampered = blob;
    // Flips one bit and keeps the length, so the value is still long enough to be taken for a
    // protected one and has to fail for its content.
    tampered[tampered.size() - 20] ^= 0x01;
    const QString altered = "the store password was protected with another machine key or was altered: enter it again";
    EXPECT_EQ(thrownMessage([&] { decodePassword(QString::fromLatin1(tampered.toBase64())); }), altered);
    // The first 20 bytes are too few for a protected value, so they come back as they are, read as
    // Latin-1.
    EXPECT_EQ(decodePassword(QString::fromLatin1(blob.left(20).toBase64())), QString::fromLatin1(blob.left(20)));

    // The same blob under another machine's key does not unprotect.
    writeFileBytes(platform::machineKeyPath(), QByteArray(32, 'k'));
    EXPECT_EQ(thrownMessage([&] { decodePassword(stored); }), altered);
    // The lower function reports the failure as an empty result; it is decodePassword that turns
    // it into the exception with the text for the user.
    EXPECT_FALSE(platform::unprotectForMachine(blob).has_value());
    // With the key gone, decoding has to fail and name the cause. It must not make a new key,
    // which could not open the stored value anyway.
    QFile::remove(platform::machineKeyPath());
    int code = 0;
    EXPECT_TRUE(thrownMessage([&] { decodePassword(stored); }, &code).startsWith("cannot read the machine key "));
    EXPECT_EQ(code, ENOENT);

    // Read with the stored settings: the password stays empty with its
    // reason, and the other settings are still there.
    StoreSettings settings;
    settings.storeType = "S3";
    settings.s3User = "user";
    settings.s3Secret = "secret";
    settings.s3Host = "http://127.0.0.1:9";
    // The key file was removed above, so this write makes a new one and protects the secret with
    // it. Replacing the key right after leaves a secret that can no longer be opened.
    ASSERT_TRUE(writeStoreSettings(settings));
    writeFileBytes(platform::machineKeyPath(), QByteArray(32, 'k'));
    StoreSettings read;
    read.readStoreSettings();
    EXPECT_EQ(read.s3User, "user");
    EXPECT_EQ(read.s3Host, "http://127.0.0.1:9");
    // Reading the settings does not throw here as decodePassword does: the message goes into
    // s3SecretProblem, so a caller can tell an unreadable secret from one that was never stored.
    EXPECT_TRUE(read.s3Secret.isEmpty());
    EXPECT_EQ(read.s3SecretProblem, altered);
}

// The machine key is the administrators group's as well as root's, from the
// moment it is made; a key made for root alone gets the group when it is
// next used or the service starts.
TEST(Settings, TheMachineKeyIsReadByRootAndTheAdministratorsGroupOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the key a group and to act as other users";
    const auto admins = platform::groupIdOf(settings::kDefaultAdministratorsGroup);
    if (!admins)
        GTEST_SKIP() << "no group named " << settings::kDefaultAdministratorsGroup << " on this machine";
    // The root folder is opened to 0755 next, so that other users get as far as the key's own
    // folder and are stopped, or let in, by the modes under test.
    TempMachineRoot root;
    ::chmod(root.path().toLocal8Bit().constData(), 0755);
    const QString stored = encodePassword("member's secret");
    ASSERT_FALSE(stored.isEmpty());
    const QString key = platform::machineKeyPath();
    const QString folder = QFileInfo(key).absolutePath();
    EXPECT_EQ(statOf(key).st_mode & 07777, 0640u);
    EXPECT_EQ(statOf(key).st_gid, *admins);
    EXPECT_EQ(statOf(key).st_uid, 0u);
    EXPECT_EQ(statOf(folder).st_mode & 07777, 0750u);
    EXPECT_EQ(statOf(folder).st_gid, *admins);
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Hidden) == QStringList{"machine.key"})
        << "no temporary file left";

    // Runs the decoding as nobody with the given extra groups and reports through the exit code: 0
    // for the right password, 10 for a wrong one, 20 for the expected refusal, 21 for another
    // error and 124 when the ids could not be changed. It needs a child process because the ids
    // cannot be taken back.
    const auto decodedAs = [&](std::vector<gid_t> groups) {
        return runInChild([&] {
            // Groups go first and the user last: once the user id is no longer root, the process
            // may not change its groups any more.
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(kNobodyId, kNobodyId, kNobodyId) != 0 ||
                ::setresuid(kNobodyId, kNobodyId, kNobodyId) != 0)
                return 124;
            try {
                return decodePassword(stored) == "member's secret" ? 0 : 10;
            } catch (const MorluxException& e) {
                return e.message() == "cannot read the machine key: run as root or as a member of sudo" ? 20 : 21;
            }
        });
    };
    // The group is only a supplementary one here, as it is for a real member, and that has to be
    // enough to read the key.
    EXPECT_EQ(decodedAs({*admins}), 0);
    EXPECT_EQ(decodedAs({}), 20) << "anyone else is told why, and gets no wrong password";

    // A key an older version made for root alone.
    ASSERT_EQ(::chmod(key.toLocal8Bit().constData(), 0600), 0);
    ASSERT_EQ(::chown(key.toLocal8Bit().constData(), 0, 0), 0);
    ASSERT_EQ(::chmod(folder.toLocal8Bit().constData(), 0700), 0);
    ASSERT_EQ(::chown(folder.toLocal8Bit().constData(), 0, 0), 0);
    // Shows that the modes just set really shut the member out, so that the success after
    // secureMachineKey can be credited to that call.
    EXPECT_EQ(decodedAs({*admins}), 20);
    EXPECT_TRUE(secureMachineKey());
    EXPECT_EQ(statOf(key).st_mode & 07777, 0640u);
    EXPECT_EQ(statOf(key).st_gid, *admins);
    EXPECT_EQ(statOf(folder).st_mode & 07777, 0750u);
    EXPECT_EQ(decodedAs({*admins}), 0);

    // A link in the key's place is never followed.
    const QString elsewhere = root.path("/elsewhere");
    // Has the length of a real key, so a refusal cannot come from a wrong size but only from the
    // link.
    writeFileBytes(elsewhere, QByteArray(32, 'e'));
    ::chmod(elsewhere.toLocal8Bit().constData(), 0600);
    QFile::remove(key);
    ASSERT_TRUE(QFile::link(elsewhere, key));
    EXPECT_FALSE(secureMachineKey());
    // Mode and group of the link's target must be unchanged; a chmod or chown through the link
    // would have altered them here.
    EXPECT_EQ(statOf(elsewhere).st_mode & 07777, 0600u);
    EXPECT_EQ(statOf(elsewhere).st_gid, 0u);
}

TEST(Settings, StoreIdIsCheckedBeforeItIsUsed)
{
    TempMachineRoot root;
    const QString key = QString::fromLatin1(settings::kStoreIdKey);
    // Three failures are told apart by their messages: no key at all, a value that is missing or
    // not text, and a text of the wrong form.
    EXPECT_EQ(thrownMessage(readStoreId), "Open store id key failed");
    writeFromChild(key, [](RegistryKey& k) { k.writeDword("STORE_ID", 1); });
    EXPECT_EQ(thrownMessage(readStoreId), "Store id doesn't exist");
    // Covers an id that is too short, one in upper case, one of 33 digits, and texts with quotes
    // or path parts. The id becomes part of database file names, so such characters must not get
    // through.
    for (const QString& bad : {QString("abc"), QString("0123456789ABCDEF0123456789ABCDEF"),
                               QString("0123456789abcdef0123456789abcdef0"), QString("x'; DROP TABLE image; --"),
                               QString("../../../../etc/passwd0123456789a")}) {
        // Written straight to the registry, past writeStoreId, so the reader has to check the id
        // itself. The writer is tried with the same text afterwards and must refuse it too.
        writeFromChild(key, [&](RegistryKey& k) { k.writeText("STORE_ID", bad); });
        int code = 0;
        EXPECT_EQ(thrownMessage(readStoreId, &code), "Store id is not valid") << bad.toStdString();
        EXPECT_EQ(code, -1);
        EXPECT_FALSE(writeStoreId(bad));
    }
    EXPECT_TRUE(writeStoreId(kId));
    EXPECT_EQ(readStoreId(), kId);
}

TEST(Settings, DatabaseNamesComeFromTheStoreTypeAndId)
{
    // These functions only join the parts, so a short id is accepted; checking it is left to
    // readStoreId.
    EXPECT_EQ(s3CatalogDbFileName("abc"), "abc.S3.Tarvik.db3");
    EXPECT_EQ(s3OptionsDbFileName("abc"), "abc.S3.opt.Tarvik.db3");
    EXPECT_EQ(s3PendingDbFileName("abc"), "abc.S3.pnd.Tarvik.db3");
    EXPECT_EQ(nasCatalogDbFileName("abc"), "abc.NAS.Tarvik.db3");
    EXPECT_EQ(nasOptionsDbFileName("abc"), "abc.NAS.opt.Tarvik.db3");
    EXPECT_EQ(nasPendingDbFileName("abc"), "abc.NAS.pnd.Tarvik.db3");

    TempMachineRoot root;
    ASSERT_TRUE(writeStoreId(kId));
    const struct {
        const char* type;
        const char* catalog;
        const char* options;
        const char* pending;
    } cases[] = {{"NAS", ".NAS.Tarvik.db3", ".NAS.opt.Tarvik.db3", ".NAS.pnd.Tarvik.db3"},
                 {"S3", ".S3.Tarvik.db3", ".S3.opt.Tarvik.db3", ".S3.pnd.Tarvik.db3"}};
    for (const auto& c : cases) {
        writeSettings([&](RegistryKey& key) { key.writeText("StoreType", c.type); });
        EXPECT_EQ(catalogDbFileName(), kId + c.catalog);
        EXPECT_EQ(optionsDbFileName(), kId + c.options);
        EXPECT_EQ(pendingDbFileName(), kId + c.pending);
    }
    // Asking for names alone must not create the folder. It appears only with catalogDbPath below,
    // so this check has to stay ahead of that call.
    EXPECT_FALSE(QFileInfo::exists(root.path("/var/lib/Morlux/Tarvik/dbs")));
    // The last pass of the loop left the store type at S3, which is why the path carries that
    // part.
    EXPECT_EQ(catalogDbPath(), root.path("/var/lib/Morlux/Tarvik/dbs/") + kId + ".S3.Tarvik.db3");
    EXPECT_TRUE(QFileInfo(root.path("/var/lib/Morlux/Tarvik/dbs")).isDir());
    EXPECT_EQ(dbsDir(), root.path("/var/lib/Morlux/Tarvik/dbs/"));

    // The comparison is exact, including case: nas and s3 are refused just like an unknown type,
    // although reading the store settings keeps them as stored.
    for (const char* type : {"nas", "s3", "FTP"}) {
        writeSettings([&](RegistryKey& key) { key.writeText("StoreType", type); });
        EXPECT_EQ(thrownMessage(catalogDbFileName), "Store type not supported") << type;
    }
    // A second root on top of the first gives an empty registry, so the store type is present but
    // the id is not.
    TempMachineRoot noStoreId;
    writeSettings([&](RegistryKey& key) { key.writeText("StoreType", "S3"); });
    EXPECT_EQ(thrownMessage(pendingDbPath), "Open store id key failed");
}

TEST(Settings, SecretsAndTheAdministratorsGroup)
{
    TempMachineRoot root;
    EXPECT_EQ(readAdministratorsGroup(), "sudo");
    EXPECT_EQ(defaultDataPassPhrase().size(), 59);
    EXPECT_EQ(readDataPassPhrase(), defaultDataPassPhrase());
    EXPECT_EQ(readBackupAccountPassword(), defaultBackupAccountPassword());

    writeSettings([](RegistryKey& key) { key.writeText("ADMIN_GROUP", "wheel"); });
    EXPECT_EQ(readAdministratorsGroup(), "wheel");
    // Besides showing that a value of the wrong type falls back to the default, this puts the
    // group back to sudo before the secrets are written. With wheel still set, the modes and group
    // checked below would belong to another group.
    writeSettings([](RegistryKey& key) { key.writeDword("ADMIN_GROUP", 1); });
    EXPECT_EQ(readAdministratorsGroup(), "sudo");

    writeDataPassPhrase("another phrase");
    writeBackupAccountPassword("another password");
    EXPECT_EQ(readDataPassPhrase(), "another phrase");
    EXPECT_EQ(readBackupAccountPassword(), "another password");
    struct stat st {};
    // Registry values are plain files under the hive's folder, named with a leading equals sign,
    // so their modes can be checked directly.
    const QString file = platform::registryHivePath(platform::RegistryHive::LocalMachine) +
                         "/SOFTWARE/TarvikSecrets/=data_pass_phrase";
    ASSERT_EQ(::stat(file.toLocal8Bit().constData(), &st), 0);
    // Root and the administrators group read secrets; where that group does
    // not exist, root alone.
    const std::optional<gid_t> admins = platform::groupIdOf("sudo");
    EXPECT_EQ(st.st_mode & 0777, admins ? 0640u : 0600u);
    // Only root can give a file to any group, so the owner group is compared only when the test
    // runs as root.
    if (admins && ::geteuid() == 0) {
        EXPECT_EQ(st.st_gid, *admins);
    }
    ASSERT_EQ(::stat(QFileInfo(file).absolutePath().toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, admins ? 0750u : 0700u);

    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to check that another user cannot read the secrets";
    ::chmod(root.path().toLocal8Bit().constData(), 0755);
    // The child returns 0 only when reading fails with code 5, access denied. A value of any kind
    // gives 10 and another error 11, so falling back to the default for lack of rights also fails
    // the test.
    const int result = runAsNobody([] {
        try {
            readDataPassPhrase();
            return 10;  // neither the stored value nor, quietly, the default
        } catch (const MorluxException& e) {
            return e.code == 5 ? 0 : 11;
        }
    });
    EXPECT_EQ(result, 0);
}

namespace {
// The launcher is a plain function without state of its own, so the started programs are collected
// in a global list. It keeps its content between tests, and a test that counts them has to clear
// it first.
QStringList launched;
void recordLaunch(const QString& program) { launched << program; }
}  // namespace

TEST(Settings, TrayAutoRunIsQuotedMirroredAndOpensSetupOnFirstInstall)
{
    TempMachineRoot root;
    launched.clear();
    // Has to be in place before the first addTray2AutoRun, which would otherwise really start the
    // setup program.
    setSetupLauncher(recordLaunch);
    // The build tree's own programs, each in its own folder.
    const QString command = "\"" MORLUX_TRAY_PATH "\" " + trayLaunchArgument();
    EXPECT_EQ(trayLaunchArgument().size(), 8);

    addTray2AutoRun();
    // No run value existed yet, and that is what counts as a first installation: the setup is
    // started exactly once.
    EXPECT_EQ(launched, QStringList({MORLUX_SETUP_PATH}));
    RegistryKey key;
    ASSERT_EQ(key.open(QString::fromLatin1(settings::kRunKey), KeyRead), 0);
    EXPECT_EQ(key.readValue("TarvikTray").type, uint32_t(RegSz));
    EXPECT_EQ(key.readValue("TarvikTray").text(), command);
    // The same command must stand in the autostart file, quotes included; the line feeds around it
    // make sure that the whole Exec line is compared.
    const QByteArray entry = readFileBytes(trayAutostartFilePath());
    EXPECT_TRUE(trayAutostartFilePath().startsWith(root.path("/etc/xdg/autostart/")));
    EXPECT_TRUE(entry.contains("\nExec=" + command.toUtf8() + "\n")) << entry.constData();

    addTray2AutoRun();  // present as text: rewritten, no setup
    EXPECT_EQ(launched.size(), 1);

    writeFromChild(QString::fromLatin1(settings::kRunKey),
                   [](RegistryKey& k) { k.writeValue("TarvikTray", RegistryValue::fromText("old", RegExpandSz)); });
    // An expandable string does not count as present, so the setup is started again and the value
    // is replaced by one of type RegSz.
    addTray2AutoRun();
    EXPECT_EQ(launched.size(), 2);
    EXPECT_EQ(key.readValue("TarvikTray").type, uint32_t(RegSz));

    removeTrayAutoRun();
    // A missing value reads as type RegNone, so this shows that the value is gone and not just
    // emptied. The autostart file has to go with it.
    EXPECT_EQ(key.readValue("TarvikTray").type, uint32_t(RegNone));
    EXPECT_FALSE(QFileInfo::exists(trayAutostartFilePath()));
    removeTrayAutoRun();  // nothing left: no error
    setSetupLauncher(nullptr);
}

TEST(Settings, DeletingTheSettingsKeyKeepsTheStoreIdAndRunValue)
{
    TempMachineRoot root;
    deleteSettingsKey();  // nothing there: nothing happens
    setSetupLauncher(recordLaunch);
    addTray2AutoRun();
    setSetupLauncher(nullptr);
    ASSERT_TRUE(writeStoreId(kId));
    writeSettings([](RegistryKey& key) { key.writeDword("MAX_VERSIONS", 0); });
    // A key two levels down shows that the deletion takes the whole tree and is not stopped by
    // keys below.
    writeFromChild(kSettings + "\\Sub\\Deeper", [](RegistryKey& key) { key.writeDword("x", 1); });
    deleteSettingsKey();
    RegistryKey key;
    // Code 2 means not found. The limit must then read as its default 5 again and not as the 0
    // stored above.
    EXPECT_EQ(key.open(kSettings, KeyRead), 2);
    EXPECT_EQ(readMaxVersions(), 5);
    // The store id and the run value live under keys of their own, outside the settings key, and
    // so must survive its deletion.
    EXPECT_EQ(readStoreId(), kId);
    ASSERT_EQ(key.open(QString::fromLatin1(settings::kRunKey), KeyRead), 0);
    EXPECT_TRUE(key.readValue("TarvikTray").isText());
}
