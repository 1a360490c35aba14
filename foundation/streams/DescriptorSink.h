#pragma once

#include "foundation/streams/ISink.h"

#include <cstdint>
#include <limits>

// Writes to a descriptor it does not own (a file being made through its
// descriptor, never reopened by name). A cap refuses, with MorluxException,
// any byte beyond it, so a damaged or hostile stream cannot grow a file past
// the size it is known to have.
class DescriptorSink : public ISink {
public:
    explicit DescriptorSink(int fd, int64_t cap = std::numeric_limits<int64_t>::max()) : fd_(fd), cap_(cap) {}
    bool open() override { return fd_ >= 0; }
    void close() override {}
    int64_t write(const char* data, int64_t length) override;
    // A write to the descriptor failed (not a refusal of bytes beyond the cap).
    bool writeFailed() const { return writeFailed_; }

private:
    int fd_;
    int64_t cap_;
    bool writeFailed_ = false;
};
