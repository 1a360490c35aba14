/*
 * Writes each buffer completely to a borrowed descriptor or throws, adding to the running total
 * only after success.
 */
#include "foundation/streams/DescriptorSink.h"

#include "foundation/MorluxException.h"
#include "platform/DescriptorIo.h"
#include "platform/SystemError.h"

#include <cerrno>

int64_t DescriptorSink::write(const char* data, int64_t length)
{
    if (length <= 0)
        return 0;
    // Subtracting avoids the overflow that total_ + length could cause with the default cap.
    if (length > cap_ - total_)
        throw MorluxException(QStringLiteral("data exceeds the size it is known to have"), -1);
    if (!platform::writeAll(fd_, data, static_cast<size_t>(length))) {
        writeFailed_ = true;
        throw MorluxException(QStringLiteral("DescriptorSink::write error"), platform::errorFromErrno(errno));
    }
    total_ += length;
    return length;
}
