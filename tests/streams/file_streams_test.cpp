/*
 * Checks the sources and sinks that move bytes between memory, files and digests. pumpTo() drives
 * a copy: it reads a chunk, looks at the engine's pause and stop flags, then writes the chunk to
 * the sink. File streams open on first use and start from the beginning again after close(), and a
 * hashing sink also starts a new digest then. Failures are reported as MorluxException with a
 * code, and several tests compare the log as well, which needs a LogCapture made before the
 * failing action. The flags are shared by the whole process, so tests that set them hold a
 * FlagsGuard.
 */
#include "foundation/MorluxException.h"
#include "foundation/WaitTick.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/FileSink.h"
#include "foundation/streams/FileSource.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/TextStreams.h"
#include "foundation/streams/WinFileSource.h"
#include "tests/streams/StreamTestLog.h"
#include "tests/support/WaitUntil.h"

#include <QCryptographicHash>
#include <QFileDevice>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <functional>
#include <vector>

namespace {

// Every test leaves the engine's flags as it found them.
struct FlagsGuard {
    // Runs on an early return from a failed ASSERT as well. A flag left set would make pumpTo()
    // throw in the tests that follow.
    ~FlagsGuard()
    {
        engineState().pause = false;
        engineState().stop = false;
    }
};

// The i / 7 term breaks the period of 256 that i * 31 alone would have. Without it, byte 32768
// would equal byte 0 and swapped chunks would go unnoticed; with it they are 73 and 0.
QByteArray patternBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 31 + i / 7) & 0xFF);
    return bytes;
}

// A sink that records each write and may take fewer bytes than offered.
class RecordingSink : public ISink {
public:
    // Gets the number of the write, counted from 0, and the length offered, and returns how many
    // bytes to take. The answer must not exceed the length, since that many bytes are copied from
    // the caller's buffer.
    std::function<int64_t(int64_t call, int64_t length)> accept = [](int64_t, int64_t length) { return length; };
    std::vector<int64_t> writes;
    QByteArray bytes;
    bool openResult = true;

    bool open() override { return openResult; }
    void close() override { ++closes; }
    int64_t write(const char* data, int64_t length) override
    {
        // Has to come before the push_back, as the size of writes is then the number of earlier
        // calls. writes keeps the lengths offered, while bytes keeps only what was taken.
        const int64_t taken = accept(static_cast<int64_t>(writes.size()), length);
        writes.push_back(length);
        bytes.append(data, static_cast<qsizetype>(taken));
        return taken;
    }
    int closes = 0;
};

class CountingTick : public WaitTick {
public:
    void tick(int64_t bytes) override { ticks.push_back(bytes); }
    std::vector<int64_t> ticks;
};

// Returns a copy of the exception so that its text and code can be checked after the action is
// over. If nothing is thrown, the test is marked as failed and a placeholder comes back;
// exceptions of other types pass through.
MorluxException catchMorlux(const std::function<void()>& action)
{
    try {
        action();
    } catch (const MorluxException& e) {
        return e;
    }
    ADD_FAILURE() << "no MorluxException";
    return MorluxException("none", 0);
}

}  // namespace

TEST(PumpTo, CopiesInChunksAndReturnsTheBytesTaken)
{
    // The sizes lie on and around the chunk limit of 32768. An empty source must cause no write at
    // all, and 32769 bytes must give two writes, the second of one byte.
    for (int size : {0, 1, 32768, 32769, 100000}) {
        const QByteArray data = patternBytes(size);
        TextSource source(data);
        RecordingSink sink;
        EXPECT_EQ(source.pumpTo(sink), size);
        EXPECT_EQ(sink.bytes, data);
        for (int64_t w : sink.writes)
            EXPECT_LE(w, ISource::kPumpChunk);
        EXPECT_EQ(sink.writes.size(), static_cast<size_t>((size + 32767) / 32768)) << size;
        // The copy leaves the sink open, so closing it stays with the caller.
        EXPECT_EQ(sink.closes, 0);
    }
}

TEST(PumpTo, ShortWriteIsLeftOutOfTheResultAndTheCopyGoesOn)
{
    TextSource source(patternBytes(100000));
    RecordingSink sink;
    // Call 1 is the second chunk, of which the sink takes 32767 bytes out of 32768. The result
    // drops that whole chunk and not just the one byte, giving 67232, and the two chunks after it
    // are still written.
    sink.accept = [](int64_t call, int64_t length) { return call == 1 ? length - 1 : length; };
    EXPECT_EQ(source.pumpTo(sink), 100000 - 32768);
    EXPECT_EQ(sink.writes.size(), 4u);
}

TEST(PumpTo, PauseOrStopThrowsAfterOneReadAndWritesNothing)
{
    FlagsGuard guard;
    // Pointers to members let one body check both flags, which have the same effect on a copy.
    for (auto flag : {&EngineState::pause, &EngineState::stop}) {
        (engineState().*flag) = true;
        CountingTick tick;
        TextSource text(patternBytes(100000));
        RecordingSink sink;
        const MorluxException e = catchMorlux([&] { text.pumpTo(sink); });
        EXPECT_EQ(e.message(), "Application exited");
        EXPECT_EQ(e.code, -1);
        EXPECT_TRUE(sink.writes.empty());
        EXPECT_EQ(text.read(nullptr, 0), 0);
        char rest[100000];
        // The chunk read before the exception is lost to the source: 67232 bytes are left, so a
        // caller cannot simply resume the copy.
        EXPECT_EQ(text.read(rest, sizeof rest), 100000 - 32768) << "exactly one chunk was read";
        (engineState().*flag) = false;
    }
}

TEST(PumpTo, PauseArrivingMidwayStopsBeforeTheNextWrite)
{
    FlagsGuard guard;
    // Pauses the engine while its third chunk is read.
    class PausingSource : public TextSource {
    public:
        using TextSource::TextSource;
        int64_t read(char* buffer, int64_t length) override
        {
            // Sets the flag inside the third read, which still returns its data. The flag is
            // looked at between reading and writing, so this chunk is dropped after two chunks
            // have reached the sink.
            if (++reads == 3)
                engineState().pause = true;
            return TextSource::read(buffer, length);
        }
        int reads = 0;
    };
    PausingSource source(patternBytes(200000));
    RecordingSink sink;
    const MorluxException e = catchMorlux([&] { source.pumpTo(sink); });
    EXPECT_EQ(e.message(), "Application exited");
    EXPECT_EQ(sink.writes.size(), 2u);
    EXPECT_EQ(source.reads, 3);
}

TEST(TextSource, GivesItsBytesInRequestedPieces)
{
    TextSource source("0123456789");
    char buffer[4];
    std::vector<int64_t> counts;
    for (int i = 0; i < 4; ++i)
        counts.push_back(source.read(buffer, 4));
    // The short count of 2 is the rest of the data, and only the 0 after it marks the end.
    EXPECT_EQ(counts, (std::vector<int64_t>{4, 4, 2, 0}));
    EXPECT_EQ(source.size(), 10);
    EXPECT_EQ(TextSource(QByteArray()).read(buffer, 4), 0);

    // Any byte value passes unchanged, not only text.
    const QByteArray binary("\0\xff\x80\n\r", 5);
    TextSource raw(binary);
    TextSink sink;
    // All five bytes arrive although the first is zero, so the length is carried as a count and
    // not found by a terminator.
    EXPECT_EQ(raw.pumpTo(sink), 5);
    EXPECT_EQ(sink.bytes(), binary);
}

TEST(FileSink, TruncatesWhenBuiltAndWhenWrittenAfterClose)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("out.bin");
    writeFileBytes(path, "old content that is long");
    {
        FileSink sink(path);
        // Building the sink already empties the file, before anything is opened or written by the
        // test.
        EXPECT_EQ(readFileBytes(path), QByteArray());
        EXPECT_EQ(sink.write("hello world", 11), 11);
        sink.close();
        EXPECT_EQ(readFileBytes(path), QByteArray("hello world"));
        EXPECT_EQ(sink.write("abc", 3), 3);
        // The total goes on across close(), 11 + 3 = 14, although the file is truncated on
        // reopening and ends up with 3 bytes.
        EXPECT_EQ(sink.total(), 14);
        EXPECT_EQ(sink.path(), path);
        EXPECT_TRUE(sink.ok());
    }
    EXPECT_EQ(readFileBytes(path), QByteArray("abc"));
}

TEST(FileSink, UnopenableFileIsLoggedAndThrownWithTheSystemError)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("missing/out.bin");
    LogCapture log;
    FileSink sink(path);
    EXPECT_FALSE(sink.open());
    // error() gives Qt's kind of file error, while the exception below carries the system's
    // number, 2 for a path that does not exist. The sink does not create the absent folder.
    EXPECT_EQ(sink.error(), QFileDevice::OpenError);
    const MorluxException e = catchMorlux([&] { sink.write("x", 1); });
    EXPECT_EQ(e.message(), "FileSink::write, file not open");
    EXPECT_EQ(e.code, 2);
    const QByteArray written = log.written();
    EXPECT_TRUE(written.contains(" FileSink::write, file not open :2\r\n\r\n")) << written.toStdString();
    EXPECT_TRUE(written.contains(" " + path.toUtf8() + "\r\n\r\n")) << written.toStdString();
}

// On Linux, /dev/full can be opened but refuses data as a full disk would. Four bytes would fit in
// a write buffer, so an exception from write() itself shows that the failure is not put off until
// close().
TEST(FileSink, FailedWriteThrowsAtTheWrite)
{
    if (!QFileInfo::exists("/dev/full"))
        GTEST_SKIP() << "/dev/full is missing";
    LogCapture log;
    FileSink sink("/dev/full");
    const MorluxException e = catchMorlux([&] { sink.write("data", 4); });
    EXPECT_EQ(e.message(), "FileSink::write error");
    EXPECT_EQ(e.code, QFileDevice::ResourceError) << "a full disk";
    EXPECT_EQ(sink.total(), 0);
    EXPECT_TRUE(log.written().contains(" FileSink::write error :" + QByteArray::number(QFileDevice::ResourceError)));
}

TEST(FileSource, ReadsTicksAndReportsTheCurrentSize)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("in.bin");
    const QByteArray data = patternBytes(70000);
    writeFileBytes(path, data);
    CountingTick tick;
    FileSource source(path, &tick);
    EXPECT_EQ(source.size(), 70000);
    TextSink sink;
    EXPECT_EQ(source.pumpTo(sink), 70000);
    EXPECT_EQ(sink.bytes(), data);
    // The tick is told of each read, including the one that finds the end: 32768 + 32768 + 4464 =
    // 70000, then 0.
    EXPECT_EQ(tick.ticks, (std::vector<int64_t>{32768, 32768, 4464, 0}));
    writeFileBytes(path, "short");
    // The size is looked up when asked for, so a file rewritten after the source was built gives
    // its new length.
    EXPECT_EQ(source.size(), 5);
}

TEST(FileSource, MissingFileIsLoggedAndThrown)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("none.bin");
    LogCapture log;
    FileSource source(path);
    char buffer[16];
    const MorluxException e = catchMorlux([&] { source.read(buffer, sizeof buffer); });
    EXPECT_EQ(e.message(), "FileSource::read file error, file not open");
    EXPECT_EQ(e.code, 2);
    // Code and path share one log entry here, unlike in FileSink, where the path is an entry of
    // its own.
    EXPECT_TRUE(log.written().contains(" , FileSource::file not open, error=2 ," + path.toUtf8() + "\r\n\r\n"))
        << log.written().toStdString();
}

TEST(WinFileSource, ReadsTheFileAndReadFullyStopsAtTheEnd)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("four.bin");
    writeFileBytes(path, "abcd");
    CountingTick tick;
    WinFileSource source(path, &tick);
    EXPECT_EQ(source.size(), 4);
    ASSERT_TRUE(source.open());
    char buffer[10] = {};
    // Asking for 10 bytes of a 4-byte file ends with a short count and no exception. readFully()
    // does not tick, as the next check shows.
    EXPECT_EQ(source.readFully(buffer, 10), 4);
    EXPECT_EQ(QByteArray(buffer, 4), QByteArray("abcd"));
    EXPECT_TRUE(tick.ticks.empty());
    source.close();
    // Reading after close() opens the file again at its start, so the same four bytes come back.
    EXPECT_EQ(source.read(buffer, 10), 4);
    EXPECT_EQ(source.read(buffer, 10), 0);
    EXPECT_EQ(tick.ticks, (std::vector<int64_t>{4, 0}));
    // A file that does not exist has size -1, which keeps it apart from an empty one.
    EXPECT_EQ(WinFileSource(dir.filePath("none")).size(), -1);
}

TEST(WinFileSource, MissingFileIsLoggedWithItsPath)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("none.bin");
    LogCapture log;
    WinFileSource source(path);
    char buffer[8];
    const MorluxException e = catchMorlux([&] { source.read(buffer, 8); });
    EXPECT_EQ(e.message(), "WinFileSource::read error, file not open.");
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(source.error(), 2);
    const QByteArray written = log.written();
    EXPECT_TRUE(written.contains(" WinFileSource::file not open, error code:2\r\n\r\n")) << written.toStdString();
    EXPECT_TRUE(written.contains(" " + path.toUtf8() + "\r\n\r\n")) << written.toStdString();
}

TEST(WinFileSource, FileOpenForWritingElsewhereIsASharingViolationWithoutLog)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("busy.bin");
    writeFileBytes(path, "content");

    QProcess writer;
    // The shell opens the file for appending, which keeps its content, and says ready only once it
    // is open. The exec before sleep replaces the shell, so kill() hits the process that holds the
    // file; a child would keep it open after the shell had died.
    writer.start("sh", {"-c", "exec 3>>\"$1\"; echo ready; exec sleep 60", "sh", path});
    ASSERT_TRUE(writer.waitForReadyRead(testsupport::kEventLimitMs)) << "the writer did not start";
    ASSERT_EQ(writer.readAll().trimmed(), QByteArray("ready"));

    LogCapture log;
    {
        WinFileSource source(path);
        char buffer[16];
        const MorluxException e = catchMorlux([&] { source.read(buffer, sizeof buffer); });
        EXPECT_EQ(e.message(), "WinFileSource::read error, file not open.");
        // 32 is the Windows code for a sharing violation, given here although the system itself
        // would allow the read. It is left out of the log, unlike an absent file.
        EXPECT_EQ(e.code, 32);
        EXPECT_EQ(log.written(), QByteArray());
    }
    writer.kill();
    // kill() only sends the signal. Waiting makes sure that the process has gone and its
    // descriptor is closed before the file is tried again.
    writer.waitForFinished(testsupport::kEventLimitMs);

    WinFileSource source(path);
    char buffer[16];
    EXPECT_EQ(source.read(buffer, sizeof buffer), 7) << "readable once the writer is gone";
}

TEST(WinFileSource, LeavesTheAccessTimeAlone)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("atime.bin");
    writeFileBytes(path, "some bytes");
    const QByteArray native = QFile::encodeName(path);
    // An ASSERT inside a lambda returns from the lambda alone, so a failure here marks the test as
    // failed but does not end it.
    auto setOldTimes = [&] {
        const timeval times[2] = {{1000000000, 0}, {999999000, 0}};  // atime after mtime, both long ago
        ASSERT_EQ(::utimes(native.constData(), times), 0);
    };
    auto accessTime = [&] {
        struct stat st {};
        ::stat(native.constData(), &st);
        return st.st_atim.tv_sec;
    };
    char buffer[32];

    setOldTimes();
    // An ordinary read comes first as a control. If it does not move the access time, the check on
    // WinFileSource would pass without proving anything, so the test is skipped.
    FileSource plain(path);
    plain.read(buffer, sizeof buffer);
    plain.close();
    if (accessTime() == 1000000000)
        GTEST_SKIP() << "this file system does not update access times";

    // The control read has changed the access time, so the old one has to be put back.
    setOldTimes();
    WinFileSource source(path);
    EXPECT_EQ(source.read(buffer, sizeof buffer), 10);
    source.close();
    EXPECT_EQ(accessTime(), 1000000000);
}

TEST(HashSinks, EmptyDigestAndTheFreeHelpers)
{
    HashSinkSink sink(std::make_unique<TextSink>());
    EXPECT_EQ(sink.md5Hex(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(sink.md5Base64(), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(md5Hex(QByteArray()), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5Base64("abc"), QString::fromLatin1(QCryptographicHash::hash("abc", QCryptographicHash::Md5).toBase64()));
    MD5Sink md5;
    EXPECT_EQ(md5.write("abc", 3), 3);
    EXPECT_EQ(md5.total(), 3);
    EXPECT_EQ(md5.md5Hex(), "900150983cd24fb0d6963f7d28e17f72");
    md5.close();
    // Closing starts a new digest, and this is the MD5 of no bytes. The digest therefore has to be
    // fetched before close().
    EXPECT_EQ(md5.md5Hex(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HashSinks, DigestCoversWhatWasWrittenInAnyPiecesAndForwardsIt)
{
    const QByteArray data = patternBytes(50000);
    const QString expected = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());

    auto downstream = std::make_unique<TextSink>();
    // Ownership moves into the hashing sink on the next line. The plain pointer is taken before
    // that and is good only while that sink lives.
    TextSink* text = downstream.get();
    HashSinkSink whole(std::move(downstream));
    EXPECT_EQ(whole.write(data.constData(), data.size()), data.size());
    EXPECT_EQ(whole.md5Hex(), expected);
    EXPECT_EQ(text->bytes(), data);

    HashSinkSink pieces(std::make_unique<TextSink>());
    // The steps run 1, 4, 13, 40 and so on, and stay between 1 and 4099, so the loop always
    // advances. The position moves by the old step before a new one is computed; the other order
    // would leave gaps. The last piece is cut to what remains.
    for (qsizetype at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 4099 + 1)
        pieces.write(data.constData() + at, std::min<qsizetype>(step, data.size() - at));
    EXPECT_EQ(pieces.md5Hex(), expected);
    EXPECT_EQ(pieces.total(), 0) << "the base keeps no total";

    pieces.close();
    EXPECT_EQ(pieces.md5Hex(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HashSinks, DownstreamFailures)
{
    auto closed = std::make_unique<RecordingSink>();
    closed->openResult = false;
    HashSinkSink unopenable(std::move(closed));
    // A downstream that cannot be opened gives -1 and no exception, and the bytes are not hashed.
    EXPECT_EQ(unopenable.write("abc", 3), -1);
    EXPECT_EQ(unopenable.md5Hex(), "d41d8cd98f00b204e9800998ecf8427e");

    auto shortSink = std::make_unique<RecordingSink>();
    shortSink->accept = [](int64_t, int64_t length) { return length - 1; };
    HashSinkSink shortWrites(std::move(shortSink));
    const MorluxException e = catchMorlux([&] { shortWrites.write("abc", 3); });
    EXPECT_EQ(e.message(), "HashSinkSink::write failed");
    EXPECT_EQ(e.code, -1);
    // Downstream took two bytes, yet the digest covers all three. After such an exception it no
    // longer describes what was stored.
    EXPECT_EQ(shortWrites.md5Hex(), "900150983cd24fb0d6963f7d28e17f72") << "the bytes stay in the hash";
}

TEST(HashSinks, FileSinkDownstreamStartsOverAfterClose)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("restored.bin");
    HashSinkSink sink(std::make_unique<FileSink>(path));
    sink.write("first attempt", 13);
    sink.close();
    sink.write("second", 6);
    // close() has to reset both sides together: the digest starts anew and the file is truncated
    // on the next write. If only one did so, the digest would not match the file's content.
    EXPECT_EQ(sink.md5Hex(), md5Hex("second"));
    EXPECT_EQ(readFileBytes(path), QByteArray("second"));
}
