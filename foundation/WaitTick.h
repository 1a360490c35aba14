#pragma once

#include <cstdint>

// Receives progress while bytes move through a stream; never owned by the
// streams (a null pointer means none). An implementation may abort the
// transfer by throwing.
class WaitTick {
public:
    virtual void tick(int64_t bytes) = 0;
    virtual void reset(int64_t /*total*/) {}
    virtual ~WaitTick() = default;
};
