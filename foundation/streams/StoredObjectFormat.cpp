/*
 * Starts zlib streams by calling the functions behind zlib's init macros directly, because the
 * macros would pass the header's own version text instead of kZlibVersion.
 */
#include "foundation/streams/StoredObjectFormat.h"

namespace storedformat {

int initDeflate(z_stream* stream)
{
    return deflateInit2_(stream, kLevel, Z_DEFLATED, kWindowBits, kMemoryLevel, kStrategy, kZlibVersion,
                         static_cast<int>(sizeof(z_stream)));
}

int initInflate(z_stream* stream)
{
    return inflateInit_(stream, kZlibVersion, static_cast<int>(sizeof(z_stream)));
}

}  // namespace storedformat
