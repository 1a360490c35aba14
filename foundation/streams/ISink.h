#pragma once

#include <cstdint>

// Abstract byte sink. A sink opens itself on its first write; close ends one
// attempt and readies the sink for another.
class ISink {
public:
    virtual ~ISink() = default;

    virtual bool open() = 0;
    virtual void close() = 0;
    // The count of bytes taken.
    virtual int64_t write(const char* data, int64_t length) = 0;
    virtual int64_t total() const { return total_; }
    virtual int32_t error() const { return error_; }
    virtual void setError(int32_t error) { error_ = error; }
    virtual bool ok() const { return error() == 0; }
    // Writes out what is buffered after the last byte.
    virtual bool finish() { return true; }

protected:
    int64_t total_ = 0;
    int32_t error_ = 0;
};
