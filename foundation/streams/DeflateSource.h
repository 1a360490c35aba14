#pragma once

#include "foundation/streams/ISource.h"

#include <memory>
#include <vector>

class BlowfishCipher;
struct z_stream_s;

// The zlib stream of an owned inner source (see StoredObjectFormat.h). The
// compressed stream is given once: after its end, close and open give no
// further bytes, and a new pass needs a new chain.
class DeflateSource : public ISource {
public:
    explicit DeflateSource(std::unique_ptr<ISource> inner);
    ~DeflateSource() override;
    DeflateSource(const DeflateSource&) = delete;
    DeflateSource& operator=(const DeflateSource&) = delete;

    // Between 1 and length bytes until the end of the stream, then 0.
    int64_t read(char* buffer, int64_t length) override;
    // The size preset with setSize.
    int64_t size() override { return size_; }
    bool open() override;
    void close() override;
    int32_t error() override;
    // The byte count announced for the stream (known from an earlier pass).
    virtual void setSize(int64_t size) { size_ = size; }

protected:
    // A compressed stream is under way (opened and not closed since).
    bool streaming() const { return stream_ != nullptr; }

private:
    struct StreamEnd {
        void operator()(z_stream_s* stream) const;
    };
    int64_t takeSpill(char* buffer, int64_t length);
    int64_t deflateChunk(char* buffer, int64_t length);

    std::unique_ptr<ISource> inner_;
    std::unique_ptr<z_stream_s, StreamEnd> stream_;
    std::vector<char> input_;
    std::vector<char> output_;
    // Compressed bytes made but not handed out yet, from spillStart_ on.
    std::vector<char> spill_;
    size_t spillStart_ = 0;
    int64_t size_ = 0;
    bool finished_ = false;
};

// The stored-object form: the zlib stream padded with zeros to whole 8-byte
// blocks and encrypted with Blowfish in ECB mode. The cipher is not owned.
// Reads give whole blocks, so the bytes do not depend on the lengths asked
// (each at least 8).
class EncryptDeflateSource : public DeflateSource {
public:
    EncryptDeflateSource(std::unique_ptr<ISource> inner, const BlowfishCipher* cipher);

    int64_t read(char* buffer, int64_t length) override;
    // Compressed bytes until the buffer is full or the stream ends.
    int64_t readFully(char* buffer, int64_t length) override;
    bool open() override;

    // The encrypted streams this process has begun, each one pass of deflate
    // and the cipher over its source: how the backup's cost per file shows.
    static int64_t streamsBegun();

private:
    const BlowfishCipher* cipher_;
};
