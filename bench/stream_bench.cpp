// Throughput of the stored-object chain (deflate, Blowfish-ECB, MD5) and of
// each step alone, over the same data held in memory: a text corpus and
// random bytes. Rates are bytes of input per second on one core.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "foundation/state/EngineState.h"
#include "foundation/streams/BlowfishCipher.h"
#include "foundation/streams/DeflateSource.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/StoredObjectFormat.h"

#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Plain English text shipped by the "fortunes" package.
const char* const kCorpusFolder = "/usr/share/games/fortunes";
// A multiple of the 8-byte Blowfish block: one buffer holds 4096 whole blocks.
constexpr int64_t kChunk = 32768;

// Joins the files in name order, so the bytes are the same from run to run on one machine. The
// .dat files are skipped because they are binary indexes, not prose. A folder that does not exist
// lists no files and gives an empty text, which textData() then replaces.
QByteArray loadCorpus()
{
    QByteArray text;
    const QDir folder(kCorpusFolder);
    for (const QFileInfo& info : folder.entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Name)) {
        if (info.suffix() == "dat")
            continue;
        QFile file(info.filePath());
        if (file.open(QIODevice::ReadOnly))
            text += file.readAll();
    }
    return text;
}

// Stand-in when the corpus package is missing: words drawn at random, which
// compress less like real prose; the run says so loudly.
QByteArray syntheticText(qsizetype size)
{
    static const char* const words[] = {"the ", "of ", "and ", "a ", "to ", "in ", "is ", "you ", "that ", "it ",
                                        "he ", "was ", "for ", "on ", "are ", "as ", "with ", "his ", "they ",
                                        "at ", "be ", "this ", "have ", "from ", "or ", "one ", "had ", "by ",
                                        "word ", "but ", "not ", "what ", "all ", "were ", "we ", "when ",
                                        "your ", "can ", "said ", "there ", "use ", "an ", "each ", "which ",
                                        "she ", "do ", "how ", "their ", "if ", "will ", "up ", "other ", "about ",
                                        "out ", "many ", "then ", "them ", "these ", "so ", "some ", "her ",
                                        "would ", "make ", "like ", "him ", "into ", "time ", "has ", "look.\n"};
    // The fixed seed makes the same text in every run, so results stay comparable.
    std::mt19937 rng(7);
    QByteArray text;
    while (text.size() < size)
        text += words[rng() % std::size(words)];
    // The loop overshoots by part of a word; the cut brings the text to the exact size, perhaps in
    // the middle of a word.
    text.truncate(size);
    return text;
}

// Built at the first call and kept for the process, so the files are read and the warning printed
// here only once. The reference stays valid to the end, which MemorySource relies on.
const QByteArray& textData()
{
    static const QByteArray data = [] {
        QByteArray corpus = loadCorpus();
        // Less than 1 MiB counts as missing, even when some files were found; label() tests the
        // same limit and has to change with it.
        if (corpus.size() < 1024 * 1024) {
            std::fprintf(stderr,
                         "WARNING: text corpus %s not found (install the Debian package \"fortunes\"); "
                         "using synthetic text instead\n",
                         kCorpusFolder);
            corpus = syntheticText(2 * 1024 * 1024);
        }
        return corpus;
    }();
    return data;
}

const QByteArray& randomData()
{
    static const QByteArray data = [] {
        std::mt19937 rng(1);
        // As long as the text, so both arguments of a benchmark handle the same number of bytes.
        // Each byte is the low 8 bits of one draw.
        QByteArray bytes(textData().size(), Qt::Uninitialized);
        for (char& c : bytes)
            c = static_cast<char>(rng());
        return bytes;
    }();
    return data;
}

// Argument 0 selects the text, any other value the random bytes.
const QByteArray& dataOf(const benchmark::State& state)
{
    return state.range(0) == 0 ? textData() : randomData();
}

void label(benchmark::State& state, const QByteArray& data)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * data.size());
    // The corpus is read again to tell which text was used. Callers do this after their timed
    // loop, so it adds nothing to the result.
    const bool synthetic = state.range(0) == 0 && loadCorpus().size() < 1024 * 1024;
    state.SetLabel(state.range(0) == 0 ? (synthetic ? "synthetic text" : "text corpus") : "random");
}

// An in-memory source that does not copy the data.
class MemorySource : public ISource {
public:
    // Keeps a reference, so the data must outlive the source; here it is one of the function-level
    // statics.
    explicit MemorySource(const QByteArray& data) : data_(data) {}
    int64_t read(char* buffer, int64_t length) override
    {
        // At the end of the data this is 0. Nothing is copied, and the returned 0 tells the reader
        // that the source is used up.
        const int64_t n = std::min<int64_t>(length, data_.size() - position_);
        std::memcpy(buffer, data_.constData() + position_, static_cast<size_t>(n));
        position_ += n;
        return n;
    }
    int64_t size() override { return data_.size(); }
    bool open() override { return true; }
    void close() override {}

private:
    const QByteArray& data_;
    int64_t position_ = 0;
};

// The two OpenSSL benchmarks spell out the same key, so that all three do the same work; change
// them together. The key schedule is built at the first call and then shared.
const BlowfishCipher& cipher()
{
    static const BlowfishCipher c(QByteArray("0123456789abcdef0123456789abcdef-benchmark-key-56-bytes"));
    return c;
}

void BM_DeflateAlone(benchmark::State& state)
{
    const QByteArray& data = dataOf(state);
    std::vector<char> out(2 * kChunk);
    for (auto _ : state) {
        z_stream stream{};
        storedformat::initDeflate(&stream);
        // Runs one pass more than there are chunks, to finish the stream. With 70000 bytes the
        // passes start at 0, 32768 and 65536 (4464 bytes left); at 98304 n is -28304, so no input
        // is given and Z_FINISH is passed.
        for (qsizetype at = 0;; at += kChunk) {
            const qsizetype n = std::min<qsizetype>(kChunk, data.size() - at);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData() + at));
            stream.avail_in = static_cast<uInt>(std::max<qsizetype>(n, 0));
            const int flush = n <= 0 ? Z_FINISH : Z_NO_FLUSH;
            // A full output buffer may mean that zlib holds more output, so the call is repeated
            // until it leaves room. Stopping earlier would lose part of the stream.
            do {
                stream.next_out = reinterpret_cast<Bytef*>(out.data());
                stream.avail_out = static_cast<uInt>(out.size());
                deflate(&stream, flush);
                benchmark::DoNotOptimize(out.data());
            } while (stream.avail_out == 0);
            if (n <= 0)
                break;
        }
        deflateEnd(&stream);
    }
    label(state, data);
}

void BM_BlowfishOurs(benchmark::State& state)
{
    const QByteArray& data = dataOf(state);
    std::vector<char> buffer(kChunk);
    for (auto _ : state) {
        // Only whole chunks are encrypted; a shorter rest at the end is left out here and in the
        // byte count.
        for (qsizetype at = 0; at + kChunk <= data.size(); at += kChunk) {
            // The cipher works in place, so each chunk is copied first to keep the shared data
            // unchanged. The copy is part of the measured time.
            std::memcpy(buffer.data(), data.constData() + at, kChunk);
            cipher().encryptBuffer(buffer.data(), kChunk);
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    // Integer division drops the rest: 70000 bytes count as 70000 / 32768 * 32768 = 65536.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (data.size() / kChunk * kChunk));
    state.SetLabel("32 KiB buffers");
}

void BM_BlowfishOpenSslBlocks(benchmark::State& state)
{
    const QByteArray& data = dataOf(state);
    const QByteArray key("0123456789abcdef0123456789abcdef-benchmark-key-56-bytes");
    BF_KEY schedule;
    // The key schedule is set up once, outside the timed loop, so only the block work is measured.
    BF_set_key(&schedule, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.constData()));
    std::vector<unsigned char> buffer(kChunk);
    for (auto _ : state) {
        for (qsizetype at = 0; at + kChunk <= data.size(); at += kChunk) {
            std::memcpy(buffer.data(), data.constData() + at, kChunk);
            // This call takes one 8-byte block, so a buffer needs 4096 calls. Input and output may
            // be the same memory.
            for (int64_t i = 0; i < kChunk; i += 8)
                BF_ecb_encrypt(buffer.data() + i, buffer.data() + i, &schedule, BF_ENCRYPT);
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (data.size() / kChunk * kChunk));
    state.SetLabel("32 KiB buffers, BF_ecb_encrypt");
}

void BM_BlowfishOpenSslEvp(benchmark::State& state)
{
    const QByteArray& data = dataOf(state);
    // BF-ECB lives in the legacy provider. Loading any provider by hand stops OpenSSL from loading
    // the default one by itself, so that is loaded too. The statics keep both loaded for the whole
    // process.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER* bf = legacy && standard ? EVP_CIPHER_fetch(nullptr, "BF-ECB", nullptr) : nullptr;
    if (!bf) {
        state.SkipWithError("OpenSSL's legacy provider is not available");
        return;
    }
    const QByteArray key("0123456789abcdef0123456789abcdef-benchmark-key-56-bytes");
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // The order matters: first the cipher, then the key length, then the key. Blowfish defaults to
    // 16 bytes here, so a key given in the first call would be read at that length.
    EVP_EncryptInit_ex2(context, bf, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_set_key_length(context, static_cast<int>(key.size()));
    EVP_EncryptInit_ex2(context, nullptr, reinterpret_cast<const unsigned char*>(key.constData()), nullptr, nullptr);
    // Every update gets whole blocks and no final call follows, so no padding is wanted. ECB
    // carries nothing from one block to the next, which lets one context serve all iterations.
    EVP_CIPHER_CTX_set_padding(context, 0);
    std::vector<unsigned char> buffer(kChunk);
    for (auto _ : state) {
        for (qsizetype at = 0; at + kChunk <= data.size(); at += kChunk) {
            int outLength = 0;
            // Reads straight from the data into the buffer, so unlike the other two Blowfish cases
            // this one has no copy in its time.
            EVP_EncryptUpdate(context, buffer.data(), &outLength,
                              reinterpret_cast<const unsigned char*>(data.constData() + at), static_cast<int>(kChunk));
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(bf);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (data.size() / kChunk * kChunk));
    state.SetLabel("32 KiB buffers, EVP BF-ECB");
}

void BM_Md5Alone(benchmark::State& state)
{
    const QByteArray& data = dataOf(state);
    for (auto _ : state) {
        // A hash covers one pass, so each iteration starts a new sink. Here the short last chunk
        // is hashed too, and label() may count the full size.
        MD5Sink sink;
        for (qsizetype at = 0; at < data.size(); at += kChunk)
            sink.write(data.constData() + at, std::min<qsizetype>(kChunk, data.size() - at));
        benchmark::DoNotOptimize(sink.md5Hex());
    }
    label(state, data);
}

// What a store job does for the object's name: the source chain read in
// 32 KiB steps into MD5, with the transfer gate asked at every step.
void BM_StoredObjectChain(benchmark::State& state)
{
    const QByteArray& data = dataOf(state);
    std::vector<char> buffer(kChunk);
    int64_t stored = 0;
    for (auto _ : state) {
        // The chain is used up after one pass and is therefore built anew each time; it owns the
        // memory source but only points to the shared cipher.
        EncryptDeflateSource source(std::make_unique<MemorySource>(data), &cipher());
        MD5Sink sink;
        // Reset for each pass, so that the counter below shows the size of one stored object and
        // not a sum over the iterations.
        stored = 0;
        for (;;) {
            const int64_t n = source.read(buffer.data(), kChunk);
            // Zero ends the data and a negative value an error; a closed gate leaves the loop
            // before the piece is hashed or counted.
            if (n <= 0 || isTransferBlocked())
                break;
            sink.write(buffer.data(), n);
            stored += n;
        }
        benchmark::DoNotOptimize(sink.md5Hex());
    }
    label(state, data);
    // Below 1 the object is smaller than its input. Random bytes don't deflate, so for them the
    // value is about 1.
    state.counters["stored/input"] = static_cast<double>(stored) / static_cast<double>(data.size());
}

}  // namespace

// Throughout this list, argument 0 is the text and 1 the random bytes, as dataOf() reads them.
BENCHMARK(BM_DeflateAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlowfishOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlowfishOpenSslBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlowfishOpenSslEvp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5Alone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoredObjectChain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
