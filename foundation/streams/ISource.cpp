/*
 * Moves bytes from a source to a sink through one reused buffer, until a read gives 0 or less; the
 * returned count alone does not tell a failed read from the end.
 */
#include "foundation/streams/ISource.h"

#include "foundation/MorluxException.h"
#include "foundation/state/EngineState.h"
#include "foundation/streams/ISink.h"

#include <stdexcept>
#include <vector>

int64_t ISource::readFully(char*, int64_t)
{
    throw std::logic_error("not implemented");
}

int64_t ISource::pumpTo(ISink& sink)
{
    std::vector<char> buffer(kPumpChunk);
    int64_t pumped = 0;
    int64_t n = read(buffer.data(), kPumpChunk);
    while (n > 0) {
        if (isTransferBlocked())
            throw MorluxException("Application exited", -1);
        // A chunk taken only in part adds nothing to the count, and the loop goes on.
        if (sink.write(buffer.data(), n) == n)
            pumped += n;
        n = read(buffer.data(), kPumpChunk);
    }
    return pumped;
}
