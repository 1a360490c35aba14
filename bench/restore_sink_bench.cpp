/*
 * Measures how fast stored bytes pass through the decrypting restore sinks, with and without
 * inflating. Each case prepares its input outside the timed loop: text is generated, deflated
 * where needed, then padded and encrypted with one shared key. The loop feeds it piece by piece
 * into a fresh sink that ends in a sink which drops the data, so no disk work is counted. A third
 * case runs the cipher alone over the same kind of buffer.
 */
#include "foundation/streams/BlowfishCipher.h"
#include "foundation/streams/RestoreSinks.h"
#include "foundation/streams/StoredObjectFormat.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

#include <zlib.h>

// Throughput of the restore sinks over a stored object fed in the pump's
// 32 KiB pieces, in bytes received per second; the bare decryption of the
// same bytes in place is the reference for the sinks' own cost.
namespace {

constexpr int64_t kPiece = 32768;
const QByteArray kKey = QByteArrayLiteral("restore sink benchmark key");

class NullSink : public ISink {
public:
    bool open() override { return true; }
    void close() override {}
    int64_t write(const char*, int64_t length) override { return length; }
};

// The fixed seed gives the same bytes in every run. bounded(42) yields 0 to 41, which covers the
// 42 characters with the newline and never the terminating zero.
QByteArray textLike(qsizetype size)
{
    QRandomGenerator generator(7);
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = "the quick brown fox jumps over a lazy dog\n"[generator.bounded(42)];
    return bytes;
}

QByteArray deflated(const QByteArray& plain)
{
    z_stream stream{};
    storedformat::initDeflate(&stream);
    // With deflateBound() bytes of room a single Z_FINISH call can take the whole input and end
    // the stream; the buffer is then cut to what was written.
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, plain.size())) + 8, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.constData()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.truncate(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// Pads with zeros to whole 8-byte cipher blocks: 13 bytes get (8 - 5) % 8 = 3 more, while 16 bytes
// get (8 - 0) % 8 = 0. The bytes come by value, so the caller's copy stays as it was.
QByteArray encrypted(const BlowfishCipher& cipher, QByteArray bytes)
{
    bytes.append((8 - bytes.size() % 8) % 8, '\0');
    cipher.encryptBuffer(bytes.data(), bytes.size());
    return bytes;
}

void feed(ISink& sink, const QByteArray& bytes)
{
    // The last piece is the rest: 100000 bytes go in as three pieces of 32768 and one of 1696.
    for (int64_t at = 0; at < bytes.size(); at += kPiece)
        sink.write(bytes.constData() + at, std::min<int64_t>(kPiece, bytes.size() - at));
    sink.finish();
}

void DecryptInPlace(benchmark::State& state)
{
    const BlowfishCipher cipher(kKey);
    QByteArray bytes = encrypted(cipher, textLike(8 << 20));
    for (auto _ : state) {
        // A piece is a multiple of 8 bytes, so no cipher block is split. From the second iteration
        // on this decrypts bytes that are decrypted already, which is the same number of blocks.
        for (int64_t at = 0; at < bytes.size(); at += kPiece)
            cipher.decryptBuffer(bytes.data() + at, std::min<int64_t>(kPiece, bytes.size() - at));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void DecryptSinkThroughput(benchmark::State& state)
{
    const BlowfishCipher cipher(kKey);
    const QByteArray plain = textLike(8 << 20);
    const QByteArray stored = encrypted(cipher, plain);
    for (auto _ : state) {
        DecryptSink sink(std::make_unique<NullSink>(), cipher, plain.size(), nullptr);
        feed(sink, stored);
    }
    state.SetBytesProcessed(state.iterations() * stored.size());
}

void DecryptInflateSinkThroughput(benchmark::State& state)
{
    const BlowfishCipher cipher(kKey);
    const QByteArray zlib = deflated(textLike(8 << 20));
    const QByteArray stored = encrypted(cipher, zlib);
    for (auto _ : state) {
        // The sink gets the length before padding, as the stored bytes may end in up to 7 zeros
        // that are not part of the zlib stream.
        DecryptInflateSink sink(std::make_unique<NullSink>(), cipher, zlib.size(), nullptr);
        feed(sink, stored);
    }
    // Counts the compressed bytes going in, not the inflated text coming out.
    state.SetBytesProcessed(state.iterations() * stored.size());
}

}  // namespace

BENCHMARK(DecryptInPlace)->Unit(benchmark::kMillisecond);
BENCHMARK(DecryptSinkThroughput)->Unit(benchmark::kMillisecond);
BENCHMARK(DecryptInflateSinkThroughput)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
