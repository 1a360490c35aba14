// The tray's texts, made from statistics files that the service's own writer
// wrote and read back through the tray's reader.

#include "platform/MachineRoot.h"
#include "service/ServiceRegistration.h"
#include "tests/tray/TrayTestSupport.h"
#include "tray/TrayStatus.h"

#include <QDataStream>
#include <QFile>
#include <gtest/gtest.h>

#include <functional>

using namespace traytest;

namespace {

// Every record made here starts its activity at this moment, and the tests choose their own now
// relative to it, so elapsed time and rates come out the same on each run.
constexpr int64_t kStart = 1700000000;
const QString kStamp = QStringLiteral("2026-12-17 03:22:31");  // 19 characters, as the catalog keeps it

// The common base of the test records. The four copy and item counts keep their defaults;
// copying() and the rows that need them fill them in.
StatusRecord record(int32_t status)
{
    StatusRecord r;
    r.filesProtected = 42;
    r.bytesProtected = 5 * 1048576;
    r.bytesStored = 3 * 1048576;
    r.lastProtected = kStamp;
    r.activityStart = kStart;
    r.status = status;
    return r;
}

// One row of the table below. The record goes through the file, setting prepares the machine, and
// the other fields are the expected texts and code. The "<init.d>" token is replaced only in
// detail and tooltip, so heading and line must hold their final text.
struct Case {
    const char* name;
    StatusRecord written;
    std::function<void(TrayMachine&)> setting;  // registry or database state
    const char* heading;
    const char* line;
    const char* detail;
    // The code the tray settles on, which need not be the one written: 77 becomes StatusIdle,
    // StatusCleaned with 4 items left becomes StatusNone, and any record becomes
    // StatusServiceStopped once the service is gone.
    int32_t code;
    const char* tooltip;
};

// Arguments come in pairs of done and total, bytes first and then items. All are int64_t, so a
// swapped pair compiles without a word.
StatusRecord copying(int64_t done, int64_t total, int64_t itemsDone, int64_t itemTotal)
{
    StatusRecord r = record(StatusCopying);
    r.copyBytesDone = done;
    r.copyBytesTotal = total;
    r.itemsDone = itemsDone;
    r.itemTotal = itemTotal;
    return r;
}

// Takes the record by value, so change works on a copy and the result can stand inside a table
// row.
StatusRecord with(StatusRecord r, std::function<void(StatusRecord&)> change)
{
    change(r);
    return r;
}

// Takes the machine only to fit Case::setting; the value goes to the settings key through a static
// method.
void paused(TrayMachine&) { TrayMachine::setDword("PAUSE", 1); }
// Rows without special state need a real function here, because calling an empty std::function
// throws.
void nothing(TrayMachine&) {}

}  // namespace

// Takes each record the whole way: written by the service's writer, read by the tray's reader,
// joined with the machine's state and turned into texts. Several rows fix which state wins when
// two apply: a lost store id comes before a stopped service, a stopped service hides the recorded
// status, and a running scan is shown even when the options database cannot be read.
TEST(TrayStatusText, TableFromTheServiceWrittenFile)
{
    // The storing rows are worked out for 100 seconds of copying. 1234567 of 45600000 bytes is
    // 2.7%, and 1234567 / 100 = 12345 bytes a second, which is 12 KB/sec when divided by 1024 and
    // cut. The finished row gives 456000 bytes a second, so 445 KB/sec. Sizes there count in
    // thousands, rates in 1024s.
    const std::vector<Case> cases = {
        {"idle", record(StatusIdle), nothing, "Last Protected:", "2026-12-17 03:22:31", "", StatusIdle,
         "Tarvik Online Backup\nLast Protected:2026-12-17 03:22:31"},
        {"idle, paused", record(StatusIdle), paused, "Last Protected:", "2026-12-17 03:22:31 (Paused)", "", StatusIdle,
         "Tarvik Online Backup\nLast Protected:2026-12-17 03:22:31 (Paused)"},
        {"null last protected", with(record(StatusIdle), [](StatusRecord& r) { r.lastProtected = QString(); }),
         nothing, "Last Protected:", "", "", StatusIdle, "Tarvik Online Backup\n"},
        {"slow mode changes no text", record(StatusIdle), [](TrayMachine&) { TrayMachine::setDword("SLOW_MODE", 1); },
         "Last Protected:", "2026-12-17 03:22:31", "", StatusIdle,
         "Tarvik Online Backup\nLast Protected:2026-12-17 03:22:31"},
        {"scanning", record(StatusScanning), nothing, "Current Status:", "Scanning files...", "", StatusScanning,
         "Tarvik Online Backup\nScanning files..."},
        {"scanning, paused", record(StatusScanning), paused, "Current Status:", "Scanning files... (Paused)", "",
         StatusScanning, "Tarvik Online Backup\nScanning files... (Paused)"},
        {"snapshot", record(StatusSnapshot), nothing, "Current Status:", "Making volume snapshot...", "",
         StatusSnapshot, "Tarvik Online Backup\nMaking volume snapshot..."},
        {"storing", copying(1234567, 45600000, 3, 10), nothing, "Current Status:", "Copying files: 3/10",
         "1.2MB/45.6MB(2.7%),12 KB/sec", StatusCopying,
         "Tarvik Online Backup\nCopying files: 3/10\n1.2MB/45.6MB(2.7%),12 KB/sec"},
        {"storing, all done", copying(45600000, 45600000, 7, 3), nothing, "Current Status:", "Copying files: 7/7",
         "45.6MB/45.6MB(100%),445 KB/sec", StatusCopying,
         "Tarvik Online Backup\nCopying files: 7/7\n45.6MB/45.6MB(100%),445 KB/sec"},
        {"storing, under 1000 bytes", copying(10, 999, 0, 0), nothing, "Current Status:", "Copying files: 1/1", "",
         StatusCopying, "Tarvik Online Backup\nCopying files: 1/1"},
        {"deleting", with(record(StatusCleaning), [](StatusRecord& r) { r.itemsDone = 2, r.itemTotal = 5; }), nothing,
         "Current Status:", "Deleting Files: 2/5", "", StatusCleaning, "Tarvik Online Backup\nDeleting Files: 2/5"},
        {"cleaned up", record(StatusCleaned), [](TrayMachine&) { TrayMachine::setDword("MAX_VERSIONS", 0); },
         "Current Status:", "Cleaning up completed", "", StatusCleaned,
         "Tarvik Online Backup\nCleaning up completed"},
        {"cleaned with items left", with(record(StatusCleaned), [](StatusRecord& r) { r.itemTotal = 4; }),
         [](TrayMachine&) { TrayMachine::setDword("MAX_VERSIONS", 0); }, "Current Status:", "", "", StatusNone,
         "Tarvik Online Backup\n"},
        {"error: a code the tray does not know", record(77), nothing, "Last Protected:", "2026-12-17 03:22:31", "",
         StatusIdle, "Tarvik Online Backup\nLast Protected:2026-12-17 03:22:31"},
        {"no store id", record(StatusCopying), [](TrayMachine&) { TrayMachine::removeStoreIdKey(); },
         "Current Status:", "Not Configured", "", StatusNotConfigured, "Tarvik Online Backup\nNot Configured"},
        // The file a service left behind when it ended tells nothing now.
        {"service not running, not installed", record(StatusCopying), [](TrayMachine& m) { m.stopService(); },
         "Current Status:", "The Tarvik service is not running",
         "It is not installed; as root: MorluxSvc -install, then MorluxSvc -start", StatusServiceStopped,
         "Tarvik Online Backup\nThe Tarvik service is not running\n"
         "It is not installed; as root: MorluxSvc -install, then MorluxSvc -start"},
        {"service not running, systemd", record(StatusIdle),
         [](TrayMachine& m) {
             // The listener must be closed first, since the hint on how to start the service
             // appears only when nothing answers at the socket.
             m.stopService();
             // The registered manager kind picks the hint. Without a registration, as in the row
             // above, the text says that the service is not installed.
             writeServiceRegistration({ServiceManagerKind::Systemd, {"/usr/bin/MorluxSvc"}, true});
         },
         "Current Status:", "The Tarvik service is not running", "Start it with: sudo systemctl start tarvik",
         StatusServiceStopped,
         "Tarvik Online Backup\nThe Tarvik service is not running\nStart it with: sudo systemctl start tarvik"},
        {"service not running, init script", record(StatusIdle),
         [](TrayMachine& m) {
             m.stopService();
             // With this kind the hint names a script by its full path, which lies below the
             // machine root and so needs the "<init.d>" token.
             writeServiceRegistration({ServiceManagerKind::PidFile, {"/usr/bin/MorluxSvc"}, true});
         },
         "Current Status:", "The Tarvik service is not running", "Start it with: sudo <init.d>/tarvik start",
         StatusServiceStopped,
         "Tarvik Online Backup\nThe Tarvik service is not running\nStart it with: sudo <init.d>/tarvik start"},
        // Something left at the socket by a service that died counts as not running.
        {"service gone, a file left at its socket", record(StatusScanning),
         [](TrayMachine& m) {
             m.stopService();
             // The temporary QFile closes at the end of the statement and leaves a plain file at
             // the path. Nobody listens on it, so testing only that the path exists would wrongly
             // report a running service.
             QFile(commandPipePath()).open(QIODevice::WriteOnly);
         },
         "Current Status:", "The Tarvik service is not running",
         "It is not installed; as root: MorluxSvc -install, then MorluxSvc -start", StatusServiceStopped,
         "Tarvik Online Backup\nThe Tarvik service is not running\n"
         "It is not installed; as root: MorluxSvc -install, then MorluxSvc -start"},
        {"no store id, service not running", record(StatusIdle),
         [](TrayMachine& m) { m.stopService(), TrayMachine::removeStoreIdKey(); }, "Current Status:",
         "Not Configured", "", StatusNotConfigured, "Tarvik Online Backup\nNot Configured"},
        {"no protected folder", record(StatusIdle),
         [](TrayMachine&) { QFile::remove(optionsDbPath()); }, "Current Status:", "No protected folders", "",
         StatusNoFolders, "Tarvik Online Backup\nNo protected folders"},
        {"no protected folder, paused", record(StatusIdle),
         [](TrayMachine& m) { QFile::remove(optionsDbPath()), paused(m); }, "Current Status:",
         "No protected folders (Paused)", "", StatusNoFolders, "Tarvik Online Backup\nNo protected folders (Paused)"},
        // An options database that cannot be read says so rather than "No protected folders".
        {"options database unreadable", record(StatusIdle),
         [](TrayMachine&) { writeFileBytes(optionsDbPath(), QByteArray(4096, 'x')); }, "Current Status:",
         "Protected folders: unknown", "", StatusNone, "Tarvik Online Backup\nProtected folders: unknown"},
        {"options database unreadable while scanning", record(StatusScanning),
         [](TrayMachine&) { writeFileBytes(optionsDbPath(), QByteArray(4096, 'x')); }, "Current Status:",
         "Scanning files...", "", StatusScanning, "Tarvik Online Backup\nScanning files..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each row keeps settings, removed keys and damaged databases from
        // reaching the next one.
        TrayMachine machine;
        c.setting(machine);
        TrayMachine::writeStats(c.written);

        // A default record, so the values compared below can only have come from the file.
        StatusRecord read;
        ASSERT_EQ(readTrayStats(read), StatsReadResult::Read);
        EXPECT_EQ(read.lastProtected, c.written.lastProtected);
        // Qt treats a null and an empty QString as equal, so the comparison above cannot tell them
        // apart. The "null last protected" row needs this second check.
        EXPECT_EQ(read.lastProtected.isNull(), c.written.lastProtected.isNull());
        EXPECT_EQ(read.status, c.written.status);
        StatusInputs inputs = readStatusInputs(read);
        // Replaces the time in the inputs with a fixed one, 100 seconds after the activity began;
        // otherwise the rates in the table would depend on the clock.
        inputs.now = kStart + 100;
        const TrayStatus status = buildStatus(inputs);
        // "<init.d>": the folder of init scripts below this test's machine root,
        // where the service's install writes its script.
        const auto expected = [](const char* text) {
            // The machine root's path is known only at run time, so the table cannot spell it out.
            // Texts without the token pass through unchanged, and each row can use the same call.
            return QString::fromUtf8(text)
                .replace("<init.d>", QString::fromStdString(platform::systemPath("/etc/init.d")))
                .toStdString();
        };
        EXPECT_EQ(status.heading.toStdString(), c.heading);
        EXPECT_EQ(status.line.toStdString(), c.line);
        EXPECT_EQ(status.detail.toStdString(), expected(c.detail));
        EXPECT_EQ(status.code, c.code);
        // The tooltip is built from the finished status, not from the record, so it is checked
        // apart from the three texts it joins.
        EXPECT_EQ(tooltipText(status).toStdString(), expected(c.tooltip));
    }
}

// The fields hold different values, so two fields swapped between writer and reader would show up
// here.
TEST(TrayStatusText, EveryFieldComesBackAsTheServiceWroteIt)
{
    TrayMachine machine;
    StatusRecord written = copying(1234567, 45600000, 3, 10);
    // A negative count shows that the sign survives the file.
    written.filesProtected = -5;
    // Eight different bytes, so a reversed byte order or a lost upper half changes the value.
    written.bytesProtected = 0x0102030405060708;
    TrayMachine::writeStats(written);
    StatusRecord read;
    ASSERT_EQ(readTrayStats(read), StatsReadResult::Read);
    EXPECT_EQ(read.filesProtected, -5);
    EXPECT_EQ(read.bytesProtected, 0x0102030405060708);
    EXPECT_EQ(read.itemTotal, 10);
    EXPECT_EQ(read.itemsDone, 3);
    EXPECT_EQ(read.lastProtected, kStamp);
    EXPECT_EQ(read.bytesStored, 3 * 1048576);
    EXPECT_EQ(read.copyBytesTotal, 45600000);
    EXPECT_EQ(read.copyBytesDone, 1234567);
    EXPECT_EQ(read.activityStart, kStart);
    EXPECT_EQ(read.status, StatusCopying);
}

// A short file still counts as Read. Fields before the cut keep their values, and the ones after
// it become zero instead of keeping what the caller had.
TEST(TrayStatusText, AFileCutShortReadsItsMissingFieldsAsZero)
{
    TrayMachine machine;
    TrayMachine::writeStats(copying(1234567, 45600000, 3, 10));
    const QByteArray whole = readFileBytes(statsFilePath());
    // For the 19 character stamp this keeps 36 + 38 + 4 = 78 bytes. The text takes two bytes a
    // character, and the last 4 bytes are half of an 8 byte number. Adding or resizing a field
    // before bytesStored moves the cut.
    writeFileBytes(statsFilePath(), whole.left(36 + 2 * kStamp.size() + 4));  // up to half of bytesStored

    StatusRecord read;
    // A value that is not in the file, to show that the reader overwrites the caller's record.
    read.filesProtected = 99;
    ASSERT_EQ(readTrayStats(read), StatsReadResult::Read);
    EXPECT_EQ(read.filesProtected, 42);
    EXPECT_EQ(read.lastProtected, kStamp);
    // The half that is present must not come through as a partial number.
    EXPECT_EQ(read.bytesStored, 0);
    EXPECT_EQ(read.copyBytesTotal, 0);
    // The file was written with StatusCopying. Its status lies behind the cut, so it reads as
    // zero, which is StatusIdle.
    EXPECT_EQ(read.status, StatusIdle);
}

// No statistics are written here, so there is no file. Unlike a short file, a missing one must
// leave the caller's record alone, status and stamp included.
TEST(TrayStatusText, AMissingFileLeavesTheRecordAsItWas)
{
    TrayMachine machine;
    StatusRecord kept = record(StatusScanning);
    EXPECT_EQ(readTrayStats(kept), StatsReadResult::Missing);
    EXPECT_EQ(kept.status, StatusScanning);
    EXPECT_EQ(kept.lastProtected, kStamp);
}

TEST(TrayStatusText, SizeAndRateFormats)
{
    struct Format {
        QString (*format)(int64_t);
        const char* name;
        int64_t value;
        const char* text;
    };
    // Whole units are cut, not rounded: 1572864 is one and a half MB and gives "1 MB".
    // formatSize1024 has no unit above MB, so 5368709120 gives "5120 MB", and rateText stops at
    // KB. Only formatSize1000 shows a decimal, for MB, and it sets no space before KB or MB.
    const Format formats[] = {
        {formatSize1024, "1024", -3, "0 bytes"},
        {formatSize1024, "1024", 0, "0 bytes"},
        {formatSize1024, "1024", 500, "500"},
        {formatSize1024, "1024", 1023, "1023"},
        {formatSize1024, "1024", 1024, "1 KB"},
        {formatSize1024, "1024", 1048575, "1023 KB"},
        {formatSize1024, "1024", 1048576, "1 MB"},  // once "2 MB": a unit was added
        {formatSize1024, "1024", 1572864, "1 MB"},
        {formatSize1024, "1024", 2097152, "2 MB"},
        {formatSize1024, "1024", 5368709120, "5120 MB"},
        {formatSize1000, "1000", 0, "0 bytes"},
        {formatSize1000, "1000", 999, "999 bytes"},
        {formatSize1000, "1000", 1000, "1KB"},
        {formatSize1000, "1000", 999999, "999KB"},
        {formatSize1000, "1000", 1000000, "1.0MB"},
        {formatSize1000, "1000", 1234567, "1.2MB"},
        {formatSize1000, "1000", 45600000, "45.6MB"},
        {rateText, "rate", 0, "0 bytes"},
        {rateText, "rate", 1023, "1023 bytes"},
        {rateText, "rate", 1024, "1 KB"},  // once "2 KB"
        {rateText, "rate", 2047, "1 KB"},
        {rateText, "rate", 12345, "12 KB"},
        {rateText, "rate", 1048576, "1024 KB"},
    };
    // The name and value are printed on failure because a function pointer would not tell which
    // format was meant.
    for (const Format& f : formats)
        EXPECT_EQ(f.format(f.value).toStdString(), f.text) << f.name << " of " << f.value;

    struct Count {
        int64_t done, total;
        const char* text;
    };
    // A done count of 0 is shown as 1, and the total is never shown below the done count: 0 of 0
    // gives "1/1", 0 of 5 gives "1/5" and 7 of 3 gives "7/7".
    for (const Count& c : {Count{0, 0, "1/1"}, Count{7, 3, "7/7"}, Count{3, 10, "3/10"}, Count{0, 5, "1/5"}}) {
        StatusRecord r;
        r.itemsDone = c.done;
        r.itemTotal = c.total;
        EXPECT_EQ(itemCountText(r).toStdString(), c.text);
    }
}

TEST(TrayStatusText, ProgressNeedsElapsedTimeAndAThousandBytes)
{
    StatusRecord r = copying(500000, 1000000, 1, 2);
    // 500000 bytes in 10 seconds are 50000 a second, and 50000 / 1024 is cut to 48.
    EXPECT_EQ(progressLine(r, kStart + 10).toStdString(), "500KB/1.0MB(50%),48 KB/sec");
    // No elapsed time means no rate to divide for, so the whole line stays empty. The same holds
    // below for a clock that stands before the start.
    EXPECT_EQ(progressLine(r, kStart).toStdString(), "");
    EXPECT_EQ(progressLine(r, kStart - 5).toStdString(), "");
    r.copyBytesDone = 2000000;  // the done count may pass the total
    // The percentage stops at 100 while the sizes and the rate keep the real numbers: 2000000 /
    // 1024 is cut to 1953.
    EXPECT_EQ(progressLine(r, kStart + 1).toStdString(), "2.0MB/1.0MB(100%),1953 KB/sec");
}
