#pragma once

#include "foundation/WaitTick.h"
#include "foundation/streams/HashSinks.h"

#include <QByteArray>

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>

class BlowfishCipher;

// The receiving ends of a download: each hashes the bytes as received, undoes
// the storing steps and forwards the file's bytes to its downstream sink.

// Forwards unchanged and reports the bytes taken to the tick.
class TickSink : public HashSinkSink {
public:
    TickSink(std::unique_ptr<ISink> downstream, WaitTick* tick);
    int64_t write(const char* data, int64_t length) override;

private:
    WaitTick* tick_;
};

// Blowfish-ECB blocks of a received stream: whole blocks are decrypted and
// forwarded, up to the declared plain size; a partial block waits for more.
class BlockDecryptBuffer {
public:
    static constexpr int64_t kChunk = 32768;
    using Forward = std::function<void(const char* data, int64_t length)>;

    // A limit of 0 or less forwards every decrypted byte when unlimitedWhenEmpty.
    BlockDecryptBuffer(const BlowfishCipher& cipher, int64_t declaredSize, bool unlimitedWhenEmpty);

    // Takes every byte; throws MorluxException(flushMessage) or the forward's.
    void write(const char* data, int64_t length, const Forward& forward, const char* flushMessage);
    // Decrypts and forwards the buffered whole blocks, at most one chunk.
    void flush(const Forward& forward, const char* flushMessage);
    bool holdsPartialBlock() const { return buffer_.size() % 8 != 0; }
    bool isEmpty() const { return buffer_.isEmpty(); }
    int64_t buffered() const { return buffer_.size(); }
    void reset();
    int64_t declaredSize() const { return declaredSize_; }
    int64_t remaining() const { return remaining_; }

private:
    void forwardLimited(const char* data, int64_t length, const Forward& forward);

    const BlowfishCipher& cipher_;
    int64_t declaredSize_;
    int64_t remaining_;
    bool unlimited_;
    QByteArray buffer_;
    QByteArray scratch_;
};

// Encrypted-only objects: forwards min(declared size, decrypted bytes).
class DecryptSink : public HashSinkSink {
public:
    DecryptSink(std::unique_ptr<ISink> downstream, const BlowfishCipher& cipher, int64_t declaredSize, WaitTick* tick);

    void close() override;
    bool finish() override;
    int64_t writeData(const char* data, int64_t length) override;
    // Back to the constructed state: empty buffer, full limit, no total.
    virtual void reset();

    int64_t buffered() const { return blocks_.buffered(); }

private:
    void forward(const char* data, int64_t length);

    BlockDecryptBuffer blocks_;
    WaitTick* tick_;
};

// Deflated objects: inflates what arrives; bytes after the end of the zlib
// stream are taken and dropped.
class InflateSink : public HashSinkSink {
public:
    InflateSink(std::unique_ptr<ISink> downstream, WaitTick* tick);
    ~InflateSink() override;

    void close() override { reset(); }
    // True once the whole zlib stream arrived.
    bool finish() override;
    int64_t writeData(const char* data, int64_t length) override;
    virtual void reset();

    bool streamEnded() const { return ended_; }

protected:
    void init();
    // Inflates and forwards; returns nothing, throws on a broken stream.
    void inflateBytes(const char* data, int64_t length);

private:
    z_stream stream_{};
    bool ended_ = false;
    WaitTick* tick_;
};

// Stored objects: decrypts, then inflates. A declared size of 0 or less
// (a catalog without the stored size) does not limit what is inflated.
class DecryptInflateSink : public InflateSink {
public:
    DecryptInflateSink(std::unique_ptr<ISink> downstream, const BlowfishCipher& cipher, int64_t declaredSize,
                       WaitTick* tick);

    void close() override;
    bool finish() override;
    int64_t writeData(const char* data, int64_t length) override;
    void reset() override;

    int64_t buffered() const { return blocks_.buffered(); }

private:
    BlockDecryptBuffer blocks_;
    WaitTick* tick_;
};
