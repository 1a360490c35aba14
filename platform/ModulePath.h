#pragma once

#include <string>

namespace platform {

// Full path of the loaded module (program or shared library) that contains
// the given code address; empty when it cannot be had.
std::string modulePathOf(const void* codeAddress);

}  // namespace platform
