/*
 * Serves bytes from memory and collects them there.
 */
#include "foundation/streams/TextStreams.h"

#include <algorithm>
#include <cstring>

int64_t TextSource::read(char* buffer, int64_t length)
{
    // With 10 bytes of text and position 8, a request for 5 gives 2; a negative length gives 0.
    const int64_t n = std::clamp<int64_t>(text_.size() - position_, 0, std::max<int64_t>(length, 0));
    if (n > 0)
        std::memcpy(buffer, text_.constData() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int64_t TextSink::write(const char* data, int64_t length)
{
    bytes_.append(data, static_cast<qsizetype>(length));
    return length;
}
