/*
 * Drives the log from outside and judges it by the bytes, sizes, modes and owners found on disk
 * afterwards. A typical test makes a temporary machine root, opens a log by name, writes to it and
 * reads the file back under that root, so the root has to stand before the log is opened. Failed
 * opens are provoked by pointing MORLUX_ROOT at a folder that is not there. The window programs
 * run as child processes and are judged by the log file they leave. Two short tests at the end
 * cover number text and the errno mapping.
 */
#include "foundation/DataFolder.h"
#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/Registry.h"
#include "foundation/ServiceLog.h"
#include "platform/SystemError.h"
#include "platform/UnixGroups.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/WaitUntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Matches exactly 20 characters: ten for the date, a space, eight for the time and a closing
// space. The sizes worked out in the tests below count the stamp as 20 for this reason.
const QRegularExpression kStamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d $");

// An empty name gives the log folder itself with its trailing slash, which one test uses to make
// the folder in advance.
QString logPath(const TempMachineRoot& root, const QString& name)
{
    return root.path("/var/lib/Morlux/Tarvik/logs/") + name;
}

// Splits a log into its entries; every entry must carry the time stamp.
QList<QByteArray> entriesOf(const QByteArray& bytes)
{
    QList<QByteArray> result;
    QByteArray joined = bytes;
    while (!joined.isEmpty()) {
        const int end = joined.indexOf("\r\n\r\n");
        // Bytes with no terminator after them become an entry of their own, so a log cut off in
        // the middle shows up in the caller's count or pattern check instead of vanishing.
        if (end < 0) {
            result.append(joined);
            break;
        }
        result.append(joined.left(end));
        joined.remove(0, end + 4);
    }
    return result;
}

}  // namespace

TEST(ServiceLog, EntryIsStampMessageAndTerminatorExactly)
{
    TempMachineRoot root;
    ServiceLog log("entry.log");
    ASSERT_TRUE(log.open());
    log.write("first line\nsecond line");

    const QByteArray bytes = readFileBytes(logPath(root, "entry.log"));
    // The stamp takes 20 bytes, the message 10 + 1 + 11 = 22 and the terminator 4, so 46 in all.
    // The line feed inside the message is stored as it is; turned into CR LF it would make 47.
    ASSERT_EQ(bytes.size(), 20 + 22 + 4);
    EXPECT_TRUE(kStamp.match(QString::fromLatin1(bytes.left(20))).hasMatch()) << bytes.toStdString();
    EXPECT_EQ(bytes.mid(20), QByteArray("first line\nsecond line\r\n\r\n"));
}

TEST(ServiceLog, SizeLimitIsCheckedWhenTheLogOpens)
{
    struct Case {
        qint64 size;
        bool kept;
    };
    // The limit is inclusive: a log of exactly kMaxKeptSize bytes is kept and appended to, while
    // one byte more makes the log start again from nothing.
    for (const Case c : {Case{ServiceLog::kMaxKeptSize, true}, Case{ServiceLog::kMaxKeptSize + 1, false}}) {
        TempMachineRoot root;
        const QString path = logPath(root, "big.log");
        writeFileBytes(path, QByteArray(c.size, 'x'));
        ServiceLog log("big.log");
        ASSERT_TRUE(log.open());
        log.write("m");
        // Stamp, one-letter message and terminator make 25 bytes. The dropped log must end at 25,
        // the kept one at kMaxKeptSize + 25.
        const qint64 entry = 20 + 1 + 4;
        EXPECT_EQ(QFileInfo(path).size(), (c.kept ? c.size : 0) + entry) << c.size;
    }
}

TEST(ServiceLog, ConcurrentWritersNeverInterleave)
{
    TempMachineRoot root;
    ServiceLog log("threads.log");
    ASSERT_TRUE(log.open());
    // Eight writers keep the thread number to one digit and the fill letters to a through h, and
    // the pattern below relies on both.
    constexpr int kThreads = 8;
    constexpr int kEntries = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kEntries; ++i)
                log.write(QString("writer %1 entry %2 ").arg(t).arg(i) + QString(200, QChar('a' + t)));
        });
    for (auto& thread : threads)
        thread.join();

    const QList<QByteArray> entries = entriesOf(readFileBytes(logPath(root, "threads.log")));
    // A lost entry, or a terminator split by another writer, would move the count away from 8 *
    // 300 = 2400.
    ASSERT_EQ(entries.size(), kThreads * kEntries);
    const QRegularExpression shape("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d writer (\\d) entry \\d+ ([a-h]{200})$");
    for (const QByteArray& entry : entries) {
        const auto match = shape.match(QString::fromLatin1(entry));
        ASSERT_TRUE(match.hasMatch()) << entry.toStdString();
        // Ties the fill to its writer: an entry of writer 3 must carry 200 times the letter d. A
        // stamp and heading from one thread with the text of another would pass the pattern but
        // fail here.
        EXPECT_EQ(match.captured(2), QString(200, QChar('a' + match.captured(1).toInt())));
    }
}

TEST(ServiceLog, NoDataFolderMeansNoFileAndNoFolder)
{
    TempMachineRoot root;
    const QString missingRoot = root.path("/absent");
    ::setenv("MORLUX_ROOT", missingRoot.toLocal8Bit().constData(), 1);
    ServiceLog log("none.log");
    EXPECT_FALSE(log.open());
    // Writing after a failed open must not create the missing folders either, which is why their
    // absence is checked after this call.
    log.write("dropped");
    EXPECT_FALSE(QFileInfo::exists(missingRoot));
    // The two lookups report the same missing folder differently: logFolder gives an empty string,
    // dataFolder throws.
    EXPECT_TRUE(logFolder().isEmpty());
    EXPECT_THROW(dataFolder(DataFolderLookup::Silent), MorluxException);
}

// A program whose user may not write its log (a member of the
// administrators group restoring) still shows why something failed.
TEST(ServiceLog, AnEntryTheLogCannotTakeGoesToTheErrorStream)
{
    TempMachineRoot root;
    ::setenv("MORLUX_ROOT", root.path("/absent").toLocal8Bit().constData(), 1);
    ServiceLog log("none.log");
    ASSERT_FALSE(log.open());
    // Capturing starts after the failed open, so only what write itself prints is compared: the
    // bare message and one line feed, without stamp or log terminator.
    testing::internal::CaptureStderr();
    log.write("the NAS password cannot be read");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "the NAS password cannot be read\n");
}

TEST(ServiceLog, LogStartsOnceItsFolderCanBeHad)
{
    TempMachineRoot root;
    const QString laterRoot = root.path("/later");
    ::setenv("MORLUX_ROOT", laterRoot.toLocal8Bit().constData(), 1);
    ServiceLog log("later.log");
    EXPECT_FALSE(log.open());
    // Only the root is made here; the folders from var down to logs have to come from the log. The
    // same object is opened again, so a failed open must not be remembered as final.
    QDir().mkpath(laterRoot);
    EXPECT_TRUE(log.open());
    log.write("now");
    EXPECT_TRUE(QFileInfo::exists(laterRoot + "/var/lib/Morlux/Tarvik/logs/later.log"));
}

TEST(ServiceLog, NamesComeFromTheFirstCallOrTheModule)
{
    // This program's file name has no dot, so ".log" is appended to it whole.
    EXPECT_EQ(ServiceLog("").fileName(), QString("foundation_service_log_test.log"));
    EXPECT_EQ(ServiceLog("TarvikNSE.log").fileName(), QString("TarvikNSE.log"));

    TempMachineRoot root;
    // The shared log takes its name from the first call in the process and ignores later names. A
    // call to instance anywhere earlier in the same process would therefore break the name check
    // below.
    ServiceLog& first = ServiceLog::instance("first.log");
    EXPECT_EQ(&ServiceLog::instance("second.log"), &first);
    EXPECT_EQ(first.fileName(), QString("first.log"));

    // Set directly before the logging call, since the last error is shared state that other calls
    // may change. Its number 5 is appended to the text without a space.
    platform::setLastError(platform::ErrorAccessDenied);
    logLastError("CreateFile failed:");
    const QByteArray bytes = readFileBytes(logPath(root, "first.log"));
    EXPECT_TRUE(bytes.endsWith(" CreateFile failed:5\r\n\r\n")) << bytes.toStdString();
}

// A log holds what users did (restored file names among it): from the moment
// it exists it is readable by its owner and the administrators group only,
// whatever the umask, and a log of an earlier version made 0644 is closed
// too. A link at the log's name is not followed.
TEST(ServiceLog, LogsAreClosedToOtherUsersFromTheStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a log the administrators group";
    const std::optional<gid_t> admins = platform::groupIdOf("nogroup");
    if (!admins)
        GTEST_SKIP() << "no group named nogroup on this machine";
    TempMachineRoot root;
    RegistryKey key;
    ASSERT_EQ(key.create(), 0);
    // Has to be stored before a log is opened, because the log gets its group from this setting.
    // The group differs from root's own, so finding it on the file shows that the log set it.
    key.writeText("ADMIN_GROUP", "nogroup");
    QDir().mkpath(logPath(root, ""));
    writeFileBytes(logPath(root, "older.log"), "from before\r\n\r\n");
    ::chmod(logPath(root, "older.log").toLocal8Bit().constData(), 0644);
    const QString outside = root.path("/outside.txt");
    writeFileBytes(outside, "not a log");
    ASSERT_EQ(::symlink(outside.toLocal8Bit().constData(), logPath(root, "linked.log").toLocal8Bit().constData()), 0);

    // Under this umask a plain create with 0666 would give 0644, so finding 0640 shows that the
    // log sets its mode itself. The umask belongs to the whole process and is put back at the end.
    const mode_t previous = ::umask(022);
    for (const char* name : {"MorluxSvc.log", "TarvikNSE.log", "older.log"}) {
        ServiceLog log(name);
        EXPECT_TRUE(log.open()) << name;
        log.write("entry");
        struct stat status {};
        ASSERT_EQ(::stat(logPath(root, name).toLocal8Bit().constData(), &status), 0) << name;
        EXPECT_EQ(status.st_mode & 07777, 0640u) << name;
        EXPECT_EQ(status.st_gid, *admins) << name;
        EXPECT_EQ(log.openPath().toStdString(), logPath(root, name).toStdString());
    }
    EXPECT_TRUE(readFileBytes(logPath(root, "older.log")).startsWith("from before"));
    ServiceLog linked("linked.log");
    EXPECT_FALSE(linked.open());
    // The open was refused, and a write that opened the log again on its own must not reach the
    // link's target either.
    linked.write("entry");
    ::umask(previous);
    EXPECT_EQ(readFileBytes(outside), "not a log");
}

// The window programs name their logs as the service does: the program's
// name followed by ".log".
TEST(ServiceLog, EachWindowProgramLogsUnderItsNameAndTheSuffix)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the setup and the options log only when run as root; the test runs them directly";
    struct Program {
        const char* built;
        QStringList arguments;
    };
    const Program programs[] = {
        {"setup/MorluxSetup", {}},
        {"options/MorluxOptions", {}},
        {"tray/MorluxTray", {"/5096318"}},
    };
    const QString build = qEnvironmentVariable("MORLUX_TEST_BINARY_DIR", QCoreApplication::applicationDirPath() + "/..");
    for (const Program& program : programs) {
        const QString path = build + '/' + program.built;
        if (!QFileInfo(path).isExecutable())
            GTEST_SKIP() << path.toStdString() << " is not built";
        const QString name = QFileInfo(path).fileName();
        SCOPED_TRACE(name.toStdString());
        TempMachineRoot root;
        // Qt expects the runtime folder to belong to the user with mode 0700, so a private one is
        // made for the child.
        QTemporaryDir runtime;
        ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
        // Copied after the temporary root is made, so that the child process takes that root over
        // from the environment and logs under it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(path, program.arguments);
        const QString log = logPath(root, name + ".log");
        // Waiting ends as soon as the log appears or the program exits, so a program that fails
        // early does not use up the whole time limit. A window program would otherwise keep
        // running, hence the kill.
        testsupport::waitUntil([&] { return QFileInfo::exists(log) || process.state() == QProcess::NotRunning; }, testsupport::kEventLimitMs);
        process.kill();
        process.waitForFinished(testsupport::kEventLimitMs);
        EXPECT_TRUE(QFileInfo::exists(log)) << process.readAllStandardError().toStdString();
        EXPECT_FALSE(QFileInfo::exists(logPath(root, name)));
    }
}

TEST(NumberText, DecimalWithoutGrouping)
{
    // The seven-digit value would show a thousands separator, and the two extremes show that all
    // 64 bits and the sign survive.
    const std::pair<int64_t, const char*> cases[] = {
        {-1, "-1"}, {0, "0"}, {1038336, "1038336"}, {INT64_MIN, "-9223372036854775808"}, {INT64_MAX, "9223372036854775807"}};
    for (const auto& [value, text] : cases)
        EXPECT_EQ(numberText(value), QString(text));
}

TEST(SystemError, ErrnoMapsToTheSystemNumbers)
{
    const std::pair<int, int> cases[] = {{0, 0}, {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5},
                                         {EINVAL, 87}, {ENOSPC, 112}, {EEXIST, 183}};
    for (const auto& [errnoValue, code] : cases)
        EXPECT_EQ(platform::errorFromErrno(errnoValue), code) << errnoValue;
    // An errno without a system number of its own comes back with bit 29 set, which keeps it apart
    // from the small numbers in the table.
    EXPECT_NE(platform::errorFromErrno(EIO) & 0x20000000, 0);
}
