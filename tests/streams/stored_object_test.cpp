// The stored-object format checked against independent decoders: OpenSSL's
// Blowfish and a plain zlib inflater.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "foundation/MorluxException.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/BlowfishCipher.h"
#include "foundation/streams/DeflateSource.h"
#include "foundation/streams/ObjectDigest.h"
#include "foundation/streams/TextStreams.h"
#include "foundation/streams/WinFileSource.h"
#include "tests/streams/StreamTestLog.h"
#include "tests/support/WaitUntil.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <openssl/blowfish.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <vector>

namespace {

// A key longer than the cipher uses: only its first 56 bytes count.
const QByteArray kKey = "0123456789abcdef0123456789ABCDEF-stored-object-key-material-60";

// The standard fixes mt19937's sequence, so a given size and seed give the same bytes on every
// run. Each byte is the low eight bits of one draw, and such data hardly deflates at all.
QByteArray randomBytes(qsizetype size, unsigned seed)
{
    std::mt19937 rng(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes)
        c = static_cast<char>(rng());
    return bytes;
}

QByteArray compressibleBytes(qsizetype size, unsigned seed)
{
    static const char* const words[] = {"backup ", "version ", "store ", "catalog ", "the ", "of ", "file ",
                                        "changed ", "journal\n", "volume ", "copy ", "42 ", "restore "};
    std::mt19937 rng(seed);
    QByteArray bytes;
    // The longest word has 8 characters, so the last append overshoots size by at most 7; the 16
    // spare bytes save a reallocation and truncate then cuts to the exact length.
    bytes.reserve(size + 16);
    while (bytes.size() < size)
        bytes.append(words[rng() % std::size(words)]);
    bytes.truncate(size);
    return bytes;
}

// Once inflate has run, zlibStream and padding are the decrypted object cut in two where it
// stopped. streamEnded stays false when inflate could not start or stopped before the end of the
// stream.
struct Decoded {
    QByteArray plain;
    QByteArray zlibStream;
    QByteArray padding;
    bool streamEnded = false;
};

// Blowfish-ECB with OpenSSL, then zlib's inflate; what follows the zlib
// stream is returned as padding.
Decoded decode(const QByteArray& object)
{
    Decoded result;
    BF_KEY schedule;
    // The length is 56 and not kKey.size(), which is 62: OpenSSL takes up to 72 key bytes, so the
    // whole key would give another schedule and the object would not decrypt.
    BF_set_key(&schedule, 56, reinterpret_cast<const unsigned char*>(kKey.constData()));
    // The copy shares its bytes with object until data() detaches it, so decrypting in place
    // leaves the caller's bytes alone.
    QByteArray body = object;
    for (qsizetype i = 0; i + 8 <= body.size(); i += 8) {
        auto* block = reinterpret_cast<unsigned char*>(body.data() + i);
        BF_ecb_encrypt(block, block, &schedule, BF_DECRYPT);
    }
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return result;
    stream.next_in = reinterpret_cast<Bytef*>(body.data());
    stream.avail_in = static_cast<uInt>(body.size());
    std::vector<char> out(65536);
    int status = Z_OK;
    // inflate gives Z_OK while it makes progress, and each pass empties the 64 KiB buffer. A
    // truncated object also leaves the loop, because running out of input gives Z_BUF_ERROR.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        status = inflate(&stream, Z_NO_FLUSH);
        result.plain.append(out.data(), static_cast<qsizetype>(out.size() - stream.avail_out));
    }
    result.streamEnded = status == Z_STREAM_END;
    // avail_in counts what inflate left unread behind the stream. For a file holding "a" the
    // object has 16 bytes and 7 stay unread, so the stream is the first 9.
    const qsizetype consumed = body.size() - stream.avail_in;
    result.zlibStream = body.left(consumed);
    result.padding = body.mid(consumed);
    inflateEnd(&stream);
    return result;
}

QByteArray oneShotZlib(const QByteArray& data)
{
    // size goes in as the capacity of out and comes back as the length written, hence the truncate
    // below.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    QByteArray out(static_cast<qsizetype>(size), Qt::Uninitialized);
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.constData()),
              static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
    out.truncate(static_cast<qsizetype>(size));
    return out;
}

// Stops at the first result of 0 or less, so an error looks like the end. For an
// EncryptDeflateSource requestSize must be at least 8, since a smaller request gives 0 and the
// result would be empty.
QByteArray readAll(ISource& source, int64_t requestSize)
{
    QByteArray result;
    std::vector<char> buffer(static_cast<size_t>(requestSize));
    for (;;) {
        const int64_t n = source.read(buffer.data(), requestSize);
        if (n <= 0)
            break;
        EXPECT_LE(n, requestSize);
        result.append(buffer.data(), static_cast<qsizetype>(n));
    }
    return result;
}

QByteArray storedObject(const QString& path, const BlowfishCipher& cipher, int64_t requestSize)
{
    EncryptDeflateSource source(std::make_unique<WinFileSource>(path), &cipher);
    return readAll(source, requestSize);
}

QString md5HexOf(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Clears both flags when the scope ends, even if an unexpected exception leaves the test early.
// The engine state is shared, so a flag left set would reach later tests.
struct FlagsGuard {
    ~FlagsGuard()
    {
        engineState().pause = false;
        engineState().stop = false;
    }
};

class StoredObjectTest : public ::testing::Test {
protected:
    // Calls with the same name give the same path, so a test that needs two files at once must
    // name them apart.
    QString fileWith(const QByteArray& bytes, const QString& name = "input.bin")
    {
        const QString path = dir_.filePath(name);
        writeFileBytes(path, bytes);
        return path;
    }

    QTemporaryDir dir_;
    BlowfishCipher cipher_{kKey};
};

}  // namespace

struct Input {
    const char* name;
    // A function and not the bytes, so the large inputs are built inside the test that uses them
    // and not when the suite is registered.
    std::function<QByteArray()> make;
};

// gtest finds this by argument-dependent lookup; without it a failing case would be shown as the
// raw bytes of the struct.
void PrintTo(const Input& input, std::ostream* out)
{
    *out << input.name;
}

class StoredObjectFormatTest : public StoredObjectTest, public ::testing::WithParamInterface<Input> {};

// The object read with 32768-byte requests is the reference: it is checked against decode and
// oneShotZlib first, then the other request sizes and both digests are compared with it.
TEST_P(StoredObjectFormatTest, ObjectDecodesToTheFileWhateverTheRequestSizes)
{
    const QByteArray bytes = GetParam().make();
    const QString path = fileWith(bytes);
    const QByteArray object = storedObject(path, cipher_, 32768);

    // Fatal, because decode handles whole 8-byte blocks and would leave a remainder encrypted.
    ASSERT_EQ(object.size() % 8, 0);
    const Decoded decoded = decode(object);
    EXPECT_TRUE(decoded.streamEnded);
    EXPECT_TRUE(decoded.plain == bytes);
    EXPECT_LT(decoded.padding.size(), 8);
    EXPECT_EQ(decoded.padding, QByteArray(decoded.padding.size(), '\0'));
    EXPECT_TRUE(decoded.zlibStream == oneShotZlib(bytes)) << "the stream is zlib's at its defaults";

    // 8 is one block, the smallest request that yields data; 15 is no multiple of the block, so
    // the source has to round it down.
    for (int64_t requestSize : {8, 15, 16384}) {
        EXPECT_TRUE(storedObject(path, cipher_, requestSize) == object) << "request size " << requestSize;
    }

    const ObjectDigest digest = digestEncrypted(path, cipher_);
    EXPECT_EQ(digest.md5Hex, md5HexOf(object));
    EXPECT_EQ(digest.md5Base64, QString::fromLatin1(QCryptographicHash::hash(object, QCryptographicHash::Md5).toBase64()));
    EXPECT_EQ(digest.storedSize, object.size());

    // This digest covers the zlib stream without padding: for OneByte it reports 9 bytes where
    // digestEncrypted reports 16.
    const ObjectDigest compressed = digestCompressed(path);
    EXPECT_EQ(compressed.md5Hex, md5HexOf(decoded.zlibStream));
    EXPECT_EQ(compressed.storedSize, decoded.zlibStream.size());
}

INSTANTIATE_TEST_SUITE_P(
    Files, StoredObjectFormatTest,
    ::testing::Values(Input{"Empty", [] { return QByteArray(); }}, Input{"OneByte", [] { return QByteArray("a"); }},
                      Input{"KiBRandom", [] { return randomBytes(3000, 1); }},
                      Input{"KiBText", [] { return compressibleBytes(5000, 2); }},
                      Input{"MiBRandom", [] { return randomBytes(2 * 1024 * 1024 + 5, 3); }},
                      Input{"MiBText", [] { return compressibleBytes(3 * 1024 * 1024 + 3, 4); }}),
    [](const ::testing::TestParamInfo<Input>& info) { return std::string(info.param.name); });

TEST_F(StoredObjectTest, MixedRequestSizesGiveTheSameObject)
{
    const QString path = fileWith(compressibleBytes(300000, 9) + randomBytes(200000, 10));
    const QByteArray expected = storedObject(path, cipher_, 32768);
    EncryptDeflateSource source(std::make_unique<WinFileSource>(path), &cipher_);
    std::mt19937 rng(11);
    QByteArray object;
    std::vector<char> buffer(70000);
    for (;;) {
        // Lengths run from 8 to 65007, which fits the 70000-byte buffer. Anything below 8 would
        // return 0 and end the loop early.
        const int64_t length = 8 + rng() % 65000;
        const int64_t n = source.read(buffer.data(), length);
        if (n <= 0)
            break;
        ASSERT_EQ(n % 8, 0);
        object.append(buffer.data(), static_cast<qsizetype>(n));
    }
    EXPECT_TRUE(object == expected);
}

// Guards against any silent change of the format: compressor, padding, cipher
// or byte order.
TEST_F(StoredObjectTest, GoldenDigest)
{
    QByteArray text;
    // Integer arithmetic alone makes the input, so it is the same on every run: the last numbers
    // of the lines begin 0, 7919, 5831 (15838 - 10007).
    for (int i = 0; i < 5000; ++i)
        text += "line " + QByteArray::number(i) + " of the fixed input, " + QByteArray::number(i * 7919 % 10007) + "\n";
    const ObjectDigest digest = digestEncrypted(fileWith(text), BlowfishCipher(QByteArray("golden key")));
    // The digest pins zlib's exact output, so another deflate implementation can fail here even
    // though its stream decodes correctly.
    EXPECT_EQ(digest.md5Hex, "0432870d5e930afdce521b1168faf611");
    EXPECT_EQ(digest.storedSize, 27320);
}

TEST_F(StoredObjectTest, EmptyFileGivesTheEightByteObject)
{
    const QByteArray object = storedObject(fileWith({}), cipher_, 32768);
    // An empty file's zlib stream is already 8 bytes, one whole block, so no padding follows it.
    ASSERT_EQ(object.size(), 8);
    EXPECT_EQ(decode(object).zlibStream.toHex(), QByteArray("789c030000000001"));
    EXPECT_EQ(digestEncrypted(fileWith({}), cipher_).storedSize, 8);
}

TEST_F(StoredObjectTest, NineByteStreamIsPaddedToSixteen)
{
    const QByteArray object = storedObject(fileWith("a"), cipher_, 32768);
    ASSERT_EQ(object.size(), 16);
    const Decoded decoded = decode(object);
    EXPECT_EQ(decoded.zlibStream.size(), 9);
    EXPECT_EQ(decoded.padding, QByteArray(7, '\0'));
}

TEST_F(StoredObjectTest, ShortRequests)
{
    const QString path = fileWith(compressibleBytes(1000, 5));
    EncryptDeflateSource source(std::make_unique<WinFileSource>(path), &cipher_);
    char buffer[16];
    LogCapture log;
    EXPECT_EQ(source.read(buffer, 7), 0);
    EXPECT_EQ(source.read(buffer, 0), 0);
    EXPECT_TRUE(log.written().contains(" EncryptDeflateSource::read,+attempts to read <8 bytes\r\n\r\n"));
    // The refused requests have not ended the source, and 15 is rounded down to one block.
    EXPECT_EQ(source.read(buffer, 15), 8);
}

TEST_F(StoredObjectTest, StreamIsGivenOnce)
{
    const QString path = fileWith(randomBytes(100000, 6));
    EncryptDeflateSource source(std::make_unique<WinFileSource>(path), &cipher_);
    // size() reports what setSize stored, not a length taken from the data: it is still 12345
    // after more than 100000 bytes were read and the source was reopened.
    source.setSize(12345);
    EXPECT_EQ(source.size(), 12345);
    EXPECT_GT(readAll(source, 4096).size(), 100000);
    source.close();
    // Reopening succeeds but does not rewind: the stream has been given, so the next read reports
    // the end.
    ASSERT_TRUE(source.open());
    char buffer[64];
    EXPECT_EQ(source.read(buffer, sizeof buffer), 0);
    EXPECT_EQ(source.size(), 12345);
}

TEST_F(StoredObjectTest, PlainDeflateSourceGivesTheZlibStreamInAnyPieces)
{
    const QByteArray data = compressibleBytes(200000, 7) + randomBytes(50000, 8);
    const QByteArray expected = oneShotZlib(data);
    // Without a cipher there is no block to fill, so requests of 1 and 7 bytes work too. Each
    // length needs its own source because reading uses it up.
    for (int64_t length : {1, 7, 100, 32768, 100000}) {
        DeflateSource source(std::make_unique<TextSource>(data));
        EXPECT_TRUE(readAll(source, length) == expected) << length;
    }
}

TEST_F(StoredObjectTest, PauseDuringDigestThrowsAndLeavesTheRecordAlone)
{
    FlagsGuard guard;
    // The starting values are ones no digest can produce, so a write to a checked field shows.
    struct Record {
        QString md5Hex = "unchanged";
        QString md5Base64 = "unchanged";
        int64_t storedSize = -7;
    } record;
    const QString path = fileWith(randomBytes(100000, 12));
    // Pointers to members run the same checks for each flag. A flag is cleared at the end of its
    // pass, so stop is tested without pause.
    for (auto flag : {&EngineState::pause, &EngineState::stop}) {
        (engineState().*flag) = true;
        for (bool encrypted : {true, false}) {
            try {
                if (encrypted)
                    digestEncrypted(path, cipher_, &record);
                else
                    digestCompressed(path, &record);
                ADD_FAILURE() << "no exception";
            } catch (const MorluxException& e) {
                EXPECT_EQ(e.message(), "Application exited");
                EXPECT_EQ(e.code, -1);
            }
            EXPECT_EQ(record.md5Hex, "unchanged");
            EXPECT_EQ(record.storedSize, -7);
        }
        (engineState().*flag) = false;
    }
    // With both flags clear the same call fills the record. An MD5 of 16 bytes takes 32 hex digits
    // or 24 base64 characters.
    digestEncrypted(path, cipher_, &record);
    EXPECT_EQ(record.md5Hex.size(), 32);
    EXPECT_EQ(record.md5Base64.size(), 24);
}

TEST_F(StoredObjectTest, SourceErrorsPassThroughWithTheirCode)
{
    const QString busy = fileWith("in use", "busy.bin");
    QProcess writer;
    // The shell opens the file on descriptor 3, reports it, then becomes sleep, which keeps the
    // descriptor. So the process that kill() ends is the one holding the file. The path travels as
    // $1 and needs no escaping in the script.
    writer.start("sh", {"-c", "exec 3>>\"$1\"; echo ready; exec sleep 60", "sh", busy});
    // "ready" is printed after the open, so the file is certainly held before the first digest
    // runs.
    ASSERT_TRUE(writer.waitForReadyRead(testsupport::kEventLimitMs)) << "the writer did not start";

    struct Case {
        QString path;
        int32_t code;
    };
    // Both cases give the same message, so only the code tells the missing path (2) from the file
    // held by the writer (32).
    for (const Case& c : {Case{dir_.filePath("none"), 2}, Case{busy, 32}}) {
        for (bool encrypted : {true, false}) {
            try {
                encrypted ? digestEncrypted(c.path, cipher_) : digestCompressed(c.path);
                ADD_FAILURE() << "no exception";
            } catch (const MorluxException& e) {
                EXPECT_EQ(e.message(), "WinFileSource::read error, file not open.");
                EXPECT_EQ(e.code, c.code);
            }
        }
    }
    writer.kill();
    writer.waitForFinished(testsupport::kEventLimitMs);
}
