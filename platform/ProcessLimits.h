#pragma once

#include <cstddef>

// Limits of this process that work with many files at once may raise.
namespace platform {

// Raises the number of descriptors the process may hold to the most it is
// allowed, and returns the number it may hold now.
size_t raiseOpenFileLimit();

}  // namespace platform
