#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Bytes from the kernel's random source (getrandom), the same source the
// kernel seeds its own keys from. Never a pseudo-random generator of ours.
namespace platform {

// Fills the buffer; false when the kernel cannot give enough bytes.
bool fillRandom(void* buffer, size_t size);

// A text of printable ASCII ('!' to '~', no space), each character drawn
// uniformly. Nothing when the random source fails.
std::optional<std::string> randomPrintableText(size_t length);

}  // namespace platform
