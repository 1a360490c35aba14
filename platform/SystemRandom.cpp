#include "platform/SystemRandom.h"

#include <cerrno>
#include <sys/random.h>

namespace platform {

bool fillRandom(void* buffer, size_t size)
{
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::getrandom(out, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> randomPrintableText(size_t length)
{
    constexpr unsigned kFirst = '!';
    constexpr unsigned kCount = '~' - '!' + 1;  // 94
    // Bytes at or above the largest multiple of kCount are drawn again, so no
    // character is likelier than another.
    constexpr unsigned kLimit = 256 - 256 % kCount;
    std::string text;
    text.reserve(length);
    unsigned char byte = 0;
    while (text.size() < length) {
        if (!fillRandom(&byte, 1))
            return std::nullopt;
        if (byte < kLimit)
            text += static_cast<char>(kFirst + byte % kCount);
    }
    return text;
}

}  // namespace platform
