/*
 * Compresses an inner source with zlib as it is read and, in the derived class, encrypts the
 * result in whole blocks. A read opens the chain if needed, hands out spilled bytes first, and
 * only then pulls more input through deflate. The encrypting read fills its buffer through the
 * base class's read, pads the tail and encrypts in place.
 */
#include "foundation/streams/DeflateSource.h"

#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "foundation/streams/BlowfishCipher.h"
#include "foundation/streams/StoredObjectFormat.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

namespace {

constexpr int64_t kInputChunk = 32768;
// zlib counts output space in 32 bits.
constexpr int64_t kLargestRead = INT_MAX;

std::atomic<int64_t> encryptedStreams{0};

}  // namespace

// deflateEnd must come first, as it frees the state zlib hangs on the struct.
void DeflateSource::StreamEnd::operator()(z_stream_s* stream) const
{
    deflateEnd(stream);
    delete stream;
}

DeflateSource::DeflateSource(std::unique_ptr<ISource> inner) : inner_(std::move(inner)), input_(kInputChunk) {}

DeflateSource::~DeflateSource() = default;

int32_t DeflateSource::error()
{
    return inner_->error();
}

bool DeflateSource::open()
{
    if (!stream_) {
        // Held by a plain unique_ptr until zlib has accepted it, so a failed start deletes the
        // struct without calling deflateEnd. stream_ then stays null, which read() uses to tell
        // this failure from one of the inner source.
        auto stream = std::make_unique<z_stream>();
        spill_.clear();
        spillStart_ = 0;
        if (storedformat::initDeflate(stream.get()) != Z_OK)
            return false;
        stream_.reset(stream.release());
    }
    return inner_->open();
}

void DeflateSource::close()
{
    // Compressed bytes not yet handed out are dropped here, while finished_ keeps its value.
    inner_->close();
    spill_.clear();
    spillStart_ = 0;
    stream_.reset();
}

// Moves an offset instead of erasing from the front: 10 waiting bytes read 4 at a time come out as
// 4, 4 and 2, and the last call empties the vector.
int64_t DeflateSource::takeSpill(char* buffer, int64_t length)
{
    const int64_t n = std::min<int64_t>(length, static_cast<int64_t>(spill_.size() - spillStart_));
    std::memcpy(buffer, spill_.data() + spillStart_, static_cast<size_t>(n));
    spillStart_ += static_cast<size_t>(n);
    if (spillStart_ == spill_.size()) {
        spill_.clear();
        spillStart_ = 0;
    }
    return n;
}

// Feeds input chunks to deflate until it hands out bytes; output that does not
// fit the caller's buffer waits in the spill.
int64_t DeflateSource::deflateChunk(char* buffer, int64_t length)
{
    output_.resize(static_cast<size_t>(length));
    const int64_t chunk = std::min(length, kInputChunk);
    int64_t placed = 0;
    // Deflate may take in a whole chunk and give nothing back yet. Returning 0 then would look
    // like the end of the stream, so more input is fed.
    while (placed == 0) {
        const int64_t n = inner_->read(input_.data(), chunk);
        if (n < 0)
            throw MorluxException("DeflateSource::read error", -1);
        if (n == 0)
            finished_ = true;
        stream_->next_in = reinterpret_cast<Bytef*>(input_.data());
        stream_->avail_in = static_cast<uInt>(n);
        const int flush = finished_ ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled output may mean more is pending, so deflate is called again until it
        // leaves room.
        do {
            stream_->next_out = reinterpret_cast<Bytef*>(output_.data());
            stream_->avail_out = static_cast<uInt>(length);
            if (deflate(stream_.get(), flush) == Z_STREAM_ERROR)
                throw MorluxException("Z_STREAM_ERROR", -1);
            const int64_t produced = length - stream_->avail_out;
            // With a length of 100, a first call that makes 100 bytes fills the caller's buffer,
            // and 30 more from the next call go to the spill. Order holds because the loop repeats
            // only after a full output.
            if (placed + produced <= length) {
                std::memcpy(buffer + placed, output_.data(), static_cast<size_t>(produced));
                placed += produced;
            } else {
                spill_.insert(spill_.end(), output_.data(), output_.data() + produced);
            }
        } while (stream_->avail_out == 0);
        if (finished_)
            break;
    }
    return placed;
}

int64_t DeflateSource::read(char* buffer, int64_t length)
{
    if (!open()) {
        // The inner source tells why it cannot open (and with which code) by
        // throwing from its own read; a source that does not is reported here.
        if (stream_)
            inner_->read(input_.data(), 0);
        throw MorluxException("DeflateSource::read error, file not open.", -1);
    }
    // Must come before the finished_ test: the last deflate calls can set finished_ and still
    // leave bytes in the spill.
    if (spillStart_ < spill_.size())
        return takeSpill(buffer, length);
    if (finished_ || length <= 0)
        return 0;
    return deflateChunk(buffer, std::min(length, kLargestRead));
}

EncryptDeflateSource::EncryptDeflateSource(std::unique_ptr<ISource> inner, const BlowfishCipher* cipher)
    : DeflateSource(std::move(inner)), cipher_(cipher)
{
}

bool EncryptDeflateSource::open()
{
    // read() calls open() every time, so only an open with no stream under way counts as a new
    // one.
    if (!streaming())
        encryptedStreams.fetch_add(1, std::memory_order_relaxed);
    return DeflateSource::open();
}

int64_t EncryptDeflateSource::streamsBegun() { return encryptedStreams.load(std::memory_order_relaxed); }

int64_t EncryptDeflateSource::readFully(char* buffer, int64_t length)
{
    int64_t done = 0;
    while (done < length) {
        // Named with its class because a plain read() would reach the encrypting override and
        // recurse.
        const int64_t n = DeflateSource::read(buffer + done, length - done);
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

int64_t EncryptDeflateSource::read(char* buffer, int64_t length)
{
    // Rounded down so that the padding below always fits: a length of 20 uses 16 bytes of the
    // buffer.
    const int64_t blocks = length > 0 ? length - length % BlowfishCipher::kBlockSize : 0;
    if (blocks == 0) {
        ServiceLog::instance().write("EncryptDeflateSource::read,+attempts to read <8 bytes");
        return 0;
    }
    int64_t n = readFully(buffer, blocks);
    if (n == 0)
        return 0;
    // readFully stops short only at the end of the stream, so only the last block is padded: 13
    // bytes become 16 with three zeros.
    const int64_t padded = (n + BlowfishCipher::kBlockSize - 1) / BlowfishCipher::kBlockSize * BlowfishCipher::kBlockSize;
    std::memset(buffer + n, 0, static_cast<size_t>(padded - n));
    n = padded;
    cipher_->encryptBuffer(buffer, n, BlowfishCipher::ECB);
    return n;
}
