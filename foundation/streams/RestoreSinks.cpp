/*
 * Turns received bytes back into file content as they arrive. HashSinkSink::write hashes them and
 * calls writeData, which decrypts through BlockDecryptBuffer, inflates through zlib, or does both
 * in that order. The stages are joined by callbacks, so one write may reach the downstream sink
 * several times or not at all. After the last byte finish() has to run, since whole blocks may
 * still be waiting; false means a partial block, a failed flush or an unfinished zlib stream.
 * close() readies the chain for another attempt.
 */
#include "foundation/streams/RestoreSinks.h"

#include "foundation/MorluxException.h"
#include "foundation/streams/BlowfishCipher.h"
#include "foundation/streams/StoredObjectFormat.h"

#include <algorithm>
#include <limits>

TickSink::TickSink(std::unique_ptr<ISink> downstream, WaitTick* tick)
    : HashSinkSink(std::move(downstream)), tick_(tick)
{
}

int64_t TickSink::write(const char* data, int64_t length)
{
    const int64_t written = HashSinkSink::write(data, length);
    if (tick_)
        tick_->tick(written);
    return written;
}

// For a declared size of 0 the flag decides between forwarding everything and forwarding nothing.
BlockDecryptBuffer::BlockDecryptBuffer(const BlowfishCipher& cipher, int64_t declaredSize, bool unlimitedWhenEmpty)
    : cipher_(cipher), declaredSize_(declaredSize), remaining_(declaredSize),
      unlimited_(unlimitedWhenEmpty && declaredSize <= 0)
{
}

void BlockDecryptBuffer::forwardLimited(const char* data, int64_t length, const Forward& forward)
{
    // Cuts off what follows the declared size, such as block padding: with 13 bytes declared and
    // 16 decrypted, 13 go on, remaining_ falls to 0 and later blocks are dropped.
    const int64_t n = unlimited_ ? length : std::min(length, remaining_);
    if (n <= 0)
        return;
    forward(data, n);
    if (!unlimited_)
        remaining_ -= n;
}

void BlockDecryptBuffer::write(const char* data, int64_t length, const Forward& forward, const char* flushMessage)
{
    if (length <= 0)
        return;
    // With nothing waiting, a multiple of 8 starts and ends on block boundaries and can skip the
    // buffer. Otherwise the bytes have to queue behind those waiting, or the blocks would be cut
    // at the wrong places.
    if (buffer_.isEmpty() && length % 8 == 0) {
        // Decrypted in a copy: the caller's buffer may be shared with others.
        scratch_ = QByteArray(data, length);
        cipher_.decryptBuffer(scratch_.data(), length);
        forwardLimited(scratch_.constData(), length, forward);
        return;
    }
    buffer_.append(data, length);
    // Leaves at most kChunk bytes waiting, which is why the single flush in finish() is enough.
    // With 32770 bytes buffered, one chunk goes out and 2 bytes stay.
    while (buffer_.size() > kChunk)
        flush(forward, flushMessage);
}

void BlockDecryptBuffer::flush(const Forward& forward, const char* flushMessage)
{
    // Rounds down to whole blocks: of 21 buffered bytes 16 are decrypted, and 5 wait for the rest
    // of their block.
    const int64_t whole = buffer_.size() - buffer_.size() % 8;
    const int64_t chunk = std::min(whole, kChunk);
    if (chunk == 0)
        return;
    cipher_.decryptBuffer(buffer_.data(), chunk);
    try {
        forwardLimited(buffer_.constData(), chunk, forward);
    } catch (const MorluxException&) {
        // Replaces the message of the forward's exception; the unbuffered path in write() lets the
        // original through.
        throw MorluxException(QString::fromLatin1(flushMessage), -1);
    }
    buffer_.remove(0, chunk);
}

void BlockDecryptBuffer::reset()
{
    buffer_.clear();
    remaining_ = declaredSize_;
}

DecryptSink::DecryptSink(std::unique_ptr<ISink> downstream, const BlowfishCipher& cipher, int64_t declaredSize,
                         WaitTick* tick)
    : HashSinkSink(std::move(downstream)), blocks_(cipher, declaredSize, false), tick_(tick)
{
}

void DecryptSink::forward(const char* data, int64_t length)
{
    if (downstream()->write(data, length) != length)
        throw MorluxException(QStringLiteral("DecryptSink::writeData failed"), -1);
}

int64_t DecryptSink::writeData(const char* data, int64_t length)
{
    blocks_.write(data, length, [this](const char* d, int64_t n) { forward(d, n); }, "DecryptSink::flushBuffer failed");
    if (tick_)
        tick_->tick(length);
    // Counts the encrypted bytes received, not the plain bytes forwarded.
    total_ += length;
    return length;
}

bool DecryptSink::finish()
{
    // Leftover bytes short of a block cannot be decrypted, so the stream was cut off.
    if (blocks_.holdsPartialBlock())
        return false;
    try {
        blocks_.flush([this](const char* d, int64_t n) { forward(d, n); }, "DecryptSink::flushBuffer failed");
    } catch (const MorluxException&) {
        return false;
    }
    return true;
}

void DecryptSink::close()
{
    // Whole blocks still waiting are passed on before reset() clears them, whatever finish()
    // returns; a partial block is discarded.
    if (!blocks_.isEmpty() && !blocks_.holdsPartialBlock())
        finish();
    reset();
}

void DecryptSink::reset()
{
    blocks_.reset();
    total_ = 0;
    if (tick_)
        tick_->reset(blocks_.declaredSize());
    // Named with its class because the virtual close() would call reset() again without end.
    HashSinkSink::close();
}

InflateSink::InflateSink(std::unique_ptr<ISink> downstream, WaitTick* tick)
    : HashSinkSink(std::move(downstream)), tick_(tick)
{
    init();
}

InflateSink::~InflateSink() { inflateEnd(&stream_); }

void InflateSink::init()
{
    // The zeroed struct makes zlib use its default allocators, which have to be chosen before the
    // init call.
    stream_ = z_stream{};
    ended_ = false;
    if (storedformat::initInflate(&stream_) != Z_OK)
        throw MorluxException(QStringLiteral("inflateInit failed"), -1);
}

void InflateSink::reset()
{
    // Frees the old zlib state first, because init() zeroes the struct and would lose the pointer
    // to it.
    inflateEnd(&stream_);
    init();
    HashSinkSink::close();
}

bool InflateSink::finish() { return ended_; }

int64_t InflateSink::writeData(const char* data, int64_t length)
{
    inflateBytes(data, length);
    return length;
}

void InflateSink::inflateBytes(const char* data, int64_t length)
{
    // zlib counts input in a uInt, so a longer 64-bit length is fed in pieces.
    constexpr int64_t kMaxInput = std::numeric_limits<uInt>::max();
    char output[BlockDecryptBuffer::kChunk];
    while (length > 0 && !ended_) {
        const int64_t piece = std::min(length, kMaxInput);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream_.avail_in = static_cast<uInt>(piece);
        // A full output buffer means more may be pending for the same input, so the loop runs
        // until space is left over: 40000 inflated bytes take two rounds, 32768 and then 7232.
        while (true) {
            stream_.next_out = reinterpret_cast<Bytef*>(output);
            stream_.avail_out = sizeof output;
            const int result = inflate(&stream_, Z_NO_FLUSH);
            // Z_BUF_ERROR is no failure here: it can follow a round that filled the output
            // exactly, and the empty round then ends the loop.
            if (result == Z_NEED_DICT || result == Z_DATA_ERROR || result == Z_MEM_ERROR)
                throw MorluxException(QStringLiteral("inflate error"), -1);
            // Input after this point is skipped, such as zero padding behind the zlib stream.
            if (result == Z_STREAM_END)
                ended_ = true;
            const int64_t produced = static_cast<int64_t>(sizeof output) - stream_.avail_out;
            if (produced > 0) {
                if (downstream()->write(output, produced) != produced)
                    throw MorluxException(QStringLiteral("InflateSink::writeData failed"), -1);
                if (tick_)
                    tick_->tick(produced);
            }
            if (stream_.avail_out != 0)
                break;
        }
        data += piece;
        length -= piece;
    }
}

DecryptInflateSink::DecryptInflateSink(std::unique_ptr<ISink> downstream, const BlowfishCipher& cipher,
                                       int64_t declaredSize, WaitTick* tick)
    : InflateSink(std::move(downstream), tick), blocks_(cipher, declaredSize, true), tick_(tick)
{
}

int64_t DecryptInflateSink::writeData(const char* data, int64_t length)
{
    blocks_.write(
        data, length,
        [this](const char* d, int64_t n) {
            try {
                inflateBytes(d, n);
            } catch (const MorluxException& e) {
                // A broken zlib stream keeps its message, so it can be told from a downstream
                // failure. For buffered bytes, flush() then replaces either message with its own.
                if (e.message() == QLatin1String("inflate error"))
                    throw;
                throw MorluxException(QStringLiteral("DecryptInflateSink::writeData failed"), -1);
            }
        },
        "DecryptInflateSink::flushBuffer failed");
    total_ += length;
    return length;
}

bool DecryptInflateSink::finish()
{
    if (blocks_.holdsPartialBlock())
        return false;
    try {
        blocks_.flush([this](const char* d, int64_t n) { inflateBytes(d, n); },
                      "DecryptInflateSink::flushBuffer failed");
    } catch (const MorluxException&) {
        return false;
    }
    // Whole blocks alone do not prove completeness: a download cut at a multiple of 8 bytes passes
    // the block check and fails here.
    return InflateSink::finish();
}

void DecryptInflateSink::close()
{
    // Has to precede reset(), which empties the block buffer and closes the downstream sink.
    if (!blocks_.isEmpty() && !blocks_.holdsPartialBlock())
        finish();
    reset();
}

void DecryptInflateSink::reset()
{
    blocks_.reset();
    total_ = 0;
    if (tick_)
        tick_->reset(blocks_.declaredSize());
    InflateSink::reset();
}
