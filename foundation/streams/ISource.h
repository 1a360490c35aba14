#pragma once

#include <cstdint>

class ISink;

// Abstract byte source. A source opens itself on its first read.
class ISource {
public:
    // Bytes moved per step of pumpTo.
    static constexpr int64_t kPumpChunk = 32768;

    virtual ~ISource() = default;

    // Up to length bytes; 0 at the end.
    virtual int64_t read(char* buffer, int64_t length) = 0;
    // The total size the source will give.
    virtual int64_t size() = 0;
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual int32_t error() { return error_; }
    virtual void setError(int32_t error) { error_ = error; }
    virtual bool ok() { return error() == 0; }
    // Fills the buffer completely unless the source ends; sources that need it
    // provide it, the base throws std::logic_error("not implemented").
    virtual int64_t readFully(char* buffer, int64_t length);

    // Copies the source into the sink in chunks of kPumpChunk bytes and returns
    // the bytes the sink took in full chunks. Throws MorluxException
    // "Application exited" when transfer becomes blocked; the chunk read last
    // is then not written. Neither side is opened or closed here.
    int64_t pumpTo(ISink& sink);

private:
    int32_t error_ = 0;
};
