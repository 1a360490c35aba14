/*
 * Pushes bytes through the restore sinks and checks what arrives in a MemorySink at the far end.
 * The inputs are made by compressing, encrypting or both, and the sink under test has to undo that
 * however the bytes are cut into writes. The order of calls is any number of writes and then
 * finish, which reports whether the stream was whole; close drops a begun attempt so that the same
 * sink can be fed from the start. Digest and total describe the bytes received, not the ones
 * forwarded.
 */
#include "foundation/MorluxException.h"
#include "foundation/streams/HashSinks.h"
#include "foundation/streams/RestoreSinks.h"
#include "tests/restore/RestoreTestSupport.h"

#include <gtest/gtest.h>

namespace {

const QByteArray kKey = QByteArrayLiteral("restore sink test key");

// Write patterns: each list repeats until the bytes run out.
const std::vector<std::vector<int64_t>> kPatterns = {
    {0},  // one write of everything
    {1},
    {7},
    {8},
    {13},
    {4096},
    {32768},
    {32769},
    {13, 8, 32768, 3},
};

// Values on both sides of the 8-byte cipher block and the 32,768-byte chunk. With size 0 feed
// makes no write for the plain bytes, so finish alone has to succeed.
const int64_t kSizes[] = {0, 1, 7, 8, 32767, 32768, 32769, 100000};

std::string patternName(const std::vector<int64_t>& pattern)
{
    std::string name;
    for (int64_t n : pattern)
        name += std::to_string(n) + ",";
    return name;
}

// Feeds the bytes in the pattern's pieces; a piece of 0 means all at once.
void feed(ISink& sink, const QByteArray& bytes, const std::vector<int64_t>& pattern)
{
    // The pattern wraps around and the last piece is cut to what is left: 100 bytes under {13, 8,
    // 32768, 3} go in as 13, 8 and 79. The ASSERT leaves feed alone, not the calling test, whose
    // later checks still run.
    int64_t at = 0;
    size_t step = 0;
    while (at < bytes.size()) {
        int64_t piece = pattern[step++ % pattern.size()];
        if (piece == 0)
            piece = bytes.size();
        piece = std::min<int64_t>(piece, bytes.size() - at);
        ASSERT_EQ(sink.write(bytes.constData() + at, piece), piece);
        at += piece;
    }
}

// The sink owns the memory sink at its end; the raw pointer is for looking inside and is good only
// as long as the sink lives.
struct Chain {
    MemorySink* memory;
    std::unique_ptr<HashSinkSink> sink;
};

template <class Sink, class... Args>
Chain makeChain(Args&&... args)
{
    auto memory = std::make_unique<MemorySink>();
    // Fetched before the move below, after which the unique_ptr is null.
    MemorySink* raw = memory.get();
    return Chain{raw, std::make_unique<Sink>(std::move(memory), std::forward<Args>(args)...)};
}

TEST(RestoreSinks, EverySinkRestoresEverySizeInEveryPattern)
{
    const BlowfishCipher cipher(kKey);
    for (const int64_t size : kSizes) {
        const QByteArray plain = compressibleBytes(size, static_cast<quint32>(size) + 1);
        const QByteArray zlib = deflated(plain);
        // Compressed first, then encrypted. DecryptInflateSink has to undo the two in the opposite
        // order.
        const QByteArray stored = encrypted(cipher, zlib);
        const QByteArray encryptedOnly = encrypted(cipher, plain);
        for (const auto& pattern : kPatterns) {
            SCOPED_TRACE("size " + std::to_string(size) + " pattern " + patternName(pattern));
            RecordingTick tick;

            Chain ticked = makeChain<TickSink>(&tick);
            feed(*ticked.sink, plain, pattern);
            EXPECT_TRUE(ticked.sink->finish());
            EXPECT_EQ(ticked.memory->data, plain);
            EXPECT_EQ(ticked.sink->md5Hex(), md5Hex(plain));
            EXPECT_EQ(tick.ticked, size);

            // The declared size removes the cipher's padding: 7 plain bytes are encrypted as 8,
            // and 7 are forwarded.
            Chain decrypting = makeChain<DecryptSink>(cipher, size, nullptr);
            feed(*decrypting.sink, encryptedOnly, pattern);
            EXPECT_TRUE(decrypting.sink->finish());
            EXPECT_EQ(decrypting.memory->data, plain);
            EXPECT_EQ(decrypting.sink->total(), encryptedOnly.size());
            // The digest is that of the encrypted bytes as received, so it can be checked without
            // knowing the plain content.
            EXPECT_EQ(decrypting.sink->md5Hex(), md5Hex(encryptedOnly));

            Chain inflating = makeChain<InflateSink>(nullptr);
            feed(*inflating.sink, zlib, pattern);
            EXPECT_TRUE(inflating.sink->finish());
            EXPECT_EQ(inflating.memory->data, plain);

            // A declared size of 0 must still restore everything here, unlike in DecryptSink,
            // where 0 forwards nothing. The padding zeros then reach the inflating step, which has
            // to drop them.
            for (const int64_t declared : {static_cast<int64_t>(zlib.size()), int64_t{0}}) {
                Chain both = makeChain<DecryptInflateSink>(cipher, declared, nullptr);
                feed(*both.sink, stored, pattern);
                EXPECT_TRUE(both.sink->finish()) << "declared " << declared;
                EXPECT_EQ(both.memory->data, plain) << "declared " << declared;
                EXPECT_EQ(both.sink->md5Hex(), md5Hex(stored));
            }
        }
    }
}

TEST(RestoreSinks, InflateTakesAndDropsTrailingZeros)
{
    const QByteArray plain = compressibleBytes(70000, 5);
    // 1 and 7 are lengths block padding can have; 40000 is more than one 32,768-byte chunk, so
    // zeros also arrive in writes of their own.
    for (const int zeros : {1, 7, 8, 100, 40000}) {
        const QByteArray input = deflated(plain) + QByteArray(zeros, '\0');
        for (const auto& pattern : kPatterns) {
            Chain chain = makeChain<InflateSink>(nullptr);
            feed(*chain.sink, input, pattern);
            EXPECT_TRUE(chain.sink->finish());
            EXPECT_EQ(chain.memory->data, plain) << zeros << " zeros, pattern " << patternName(pattern);
        }
    }
}

TEST(RestoreSinks, AnIncompleteStreamOrBlockFailsFinishAndForwardsNothingOfIt)
{
    const BlowfishCipher cipher(kKey);
    const QByteArray plain = compressibleBytes(20000, 9);
    const QByteArray zlib = deflated(plain);
    const QByteArray stored = encrypted(cipher, zlib);

    for (const int extra : {1, 3, 7}) {
        // A limit far above the input, so that it cannot hide stray bytes: whatever the sink
        // forwards shows up in the size compared below.
        Chain decrypting = makeChain<DecryptSink>(cipher, int64_t{1} << 40, nullptr);
        decrypting.sink->write(stored.constData(), stored.size());
        decrypting.sink->write("abcdefg", extra);
        EXPECT_FALSE(decrypting.sink->finish()) << extra;
        // The whole blocks were forwarded, and the 1, 3 or 7 bytes that make no block were not.
        EXPECT_EQ(decrypting.memory->data.size(), stored.size());

        // The compressed stream is complete here, and still the loose bytes behind it must make
        // finish fail.
        Chain both = makeChain<DecryptInflateSink>(cipher, zlib.size(), nullptr);
        both.sink->write(stored.constData(), stored.size());
        both.sink->write("abcdefg", extra);
        EXPECT_FALSE(both.sink->finish()) << extra;
    }

    // A zlib stream cut short is not a restored file.
    Chain inflating = makeChain<InflateSink>(nullptr);
    inflating.sink->write(zlib.constData(), zlib.size() / 2);
    EXPECT_FALSE(inflating.sink->finish());
    Chain both = makeChain<DecryptInflateSink>(cipher, 0, nullptr);
    // Encrypted after the cut, so the blocks are whole and the failure has to come from the
    // unfinished zlib stream.
    const QByteArray cut = encrypted(cipher, zlib.left(zlib.size() / 2));
    both.sink->write(cut.constData(), cut.size());
    EXPECT_FALSE(both.sink->finish());
}

TEST(RestoreSinks, DeclaredSizeLimitsWhatIsForwardedButNotWhatIsCounted)
{
    const BlowfishCipher cipher(kKey);
    const QByteArray plain = randomBytes(1000, 3);
    // 997 bytes are padded with three zeros to 1000, or 125 blocks. Declared 996 forwards 996
    // bytes, 997 exactly the original, and 5000 all 1000 with the zeros, while total and tick stay
    // at 1000 throughout.
    const QByteArray padded = encrypted(cipher, plain.left(997));
    const QByteArray decrypted = plain.left(997) + QByteArray(3, '\0');
    for (const int64_t declared : {int64_t{0}, int64_t{1}, int64_t{996}, int64_t{997}, int64_t{5000}}) {
        RecordingTick tick;
        Chain chain = makeChain<DecryptSink>(cipher, declared, &tick);
        feed(*chain.sink, padded, {13});
        ASSERT_TRUE(chain.sink->finish());
        EXPECT_EQ(chain.memory->data, decrypted.left(std::min<int64_t>(declared, decrypted.size()))) << declared;
        EXPECT_EQ(chain.sink->total(), padded.size());
        EXPECT_EQ(tick.ticked, padded.size());
    }
}

TEST(RestoreSinks, BufferingFollowsTheWritesAndTheCallersBytesStayAsTheyWere)
{
    const BlowfishCipher cipher(kKey);
    const QByteArray plain = randomBytes(200000, 4);
    const QByteArray received = encrypted(cipher, plain);
    Chain chain = makeChain<DecryptSink>(cipher, plain.size(), nullptr);
    // The chain holds the base type; the cast is needed to reach buffered().
    auto* sink = static_cast<DecryptSink*>(chain.sink.get());

    // A whole-block write into an empty buffer goes straight through.
    QByteArray first = received.left(800);
    sink->write(first.constData(), first.size());
    // The sink must not decrypt in the caller's buffer, which may be needed again.
    EXPECT_EQ(first, received.left(800));
    EXPECT_EQ(chain.memory->data, plain.left(800));
    EXPECT_EQ(sink->buffered(), 0);

    // 13 bytes wait whole; what follows queues behind them.
    sink->write(received.constData() + 800, 13);
    // 13 is one block and 5 bytes, yet the first block is not sent ahead: all 13 stay.
    EXPECT_EQ(sink->buffered(), 13);
    EXPECT_EQ(chain.memory->data.size(), 800);
    sink->write(received.constData() + 813, 1000);
    // Less than a chunk in total, so even the whole blocks in it keep waiting.
    EXPECT_EQ(sink->buffered(), 1013);
    EXPECT_EQ(chain.memory->data.size(), 800);

    // 100,000 more drain in 32,768-byte chunks down to at most one chunk.
    sink->write(received.constData() + 1813, 100000);
    // 1,013 + 100,000 = 101,013 bytes are waiting. Three chunks, 98,304 bytes, have to go before
    // no more than one chunk is left, which leaves 2,709.
    EXPECT_LE(sink->buffered(), 32768);
    EXPECT_EQ((chain.memory->data.size() - 800) % 32768, 0);
    EXPECT_EQ(chain.memory->data, plain.left(chain.memory->data.size()));

    sink->write(received.constData() + 101813, received.size() - 101813);
    ASSERT_TRUE(sink->finish());
    EXPECT_EQ(chain.memory->data, plain);
}

TEST(RestoreSinks, CloseReadiesEverySinkForAnotherAttempt)
{
    const BlowfishCipher cipher(kKey);
    const QByteArray plain = compressibleBytes(50000, 8);
    const QByteArray zlib = deflated(plain);
    const QByteArray stored = encrypted(cipher, zlib);
    const QByteArray encryptedOnly = encrypted(cipher, plain);

    RecordingTick tick;
    Chain decrypting = makeChain<DecryptSink>(cipher, plain.size(), &tick);
    // 12345 is 1543 blocks and one byte, so close comes with a partial block pending, which must
    // not run into the second attempt.
    decrypting.sink->write(encryptedOnly.constData(), 12345);
    decrypting.sink->close();
    EXPECT_EQ(decrypting.sink->total(), 0);
    // The tick is told the declared size, 50000, not the 12345 bytes received so far.
    EXPECT_EQ(tick.resets, std::vector<int64_t>{plain.size()});
    feed(*decrypting.sink, encryptedOnly, {4096});
    ASSERT_TRUE(decrypting.sink->finish());
    // Holds only if close also emptied the memory sink; otherwise the first attempt's bytes would
    // stand in front.
    EXPECT_EQ(decrypting.memory->data, plain);
    EXPECT_EQ(decrypting.sink->md5Hex(), md5Hex(encryptedOnly));

    Chain both = makeChain<DecryptInflateSink>(cipher, zlib.size(), &tick);
    both.sink->write(stored.constData(), 777);
    both.sink->close();
    feed(*both.sink, stored, {32769});
    ASSERT_TRUE(both.sink->finish());
    EXPECT_EQ(both.memory->data, plain);
    EXPECT_EQ(both.sink->md5Hex(), md5Hex(stored));

    Chain inflating = makeChain<InflateSink>(nullptr);
    inflating.sink->write(zlib.constData(), 999);
    // The inflater is in the middle of a stream here and has to start anew, as the next bytes
    // begin with a zlib header again.
    inflating.sink->close();
    feed(*inflating.sink, zlib, {8});
    ASSERT_TRUE(inflating.sink->finish());
    EXPECT_EQ(inflating.memory->data, plain);
}

TEST(RestoreSinks, FailuresAreThrownWithTheirMessages)
{
    const BlowfishCipher cipher(kKey);
    const QByteArray plain = compressibleBytes(5000, 2);
    const QByteArray stored = encrypted(cipher, deflated(plain));

    // Runs the body and expects a MorluxException with exactly this message and code -1. Another
    // type of exception is not caught here and fails the test through the framework.
    auto expectMessage = [](const std::function<void()>& body, const QString& message) {
        try {
            body();
            ADD_FAILURE() << "nothing thrown, expected " << message.toStdString();
        } catch (const MorluxException& e) {
            EXPECT_EQ(e.message(), message);
            EXPECT_EQ(e.code, -1);
        }
    };

    Chain garbage = makeChain<InflateSink>(nullptr);
    expectMessage([&] { garbage.sink->write("not a zlib stream", 17); }, QStringLiteral("inflate error"));

    Chain shortWrite = makeChain<DecryptSink>(cipher, plain.size(), nullptr);
    // The memory sink now takes at most 3 bytes a write, which the sink above must treat as an
    // error, not as a partial success.
    shortWrite.memory->acceptAtMost = 3;
    const QByteArray encryptedOnly = encrypted(cipher, plain);
    // 800 bytes are whole blocks into an empty buffer, so they are forwarded at once and the
    // failure comes out of this very write.
    expectMessage([&] { shortWrite.sink->write(encryptedOnly.constData(), 800); },
                  QStringLiteral("DecryptSink::writeData failed"));

    Chain shortInflate = makeChain<InflateSink>(nullptr);
    shortInflate.memory->acceptAtMost = 3;
    const QByteArray zlib = deflated(plain);
    expectMessage([&] { shortInflate.sink->write(zlib.constData(), zlib.size()); },
                  QStringLiteral("InflateSink::writeData failed"));
    (void)stored;
}

}  // namespace
