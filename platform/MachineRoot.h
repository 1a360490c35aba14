#pragma once

#include <string>
#include <string_view>

// Every system path (application data, registry hives, /etc, /run) lives below
// one machine root: $MORLUX_ROOT, or "/" when it is unset or empty. Tests and
// the console demo point it at a folder of their own.
namespace platform {

inline constexpr const char* kMachineRootVariable = "MORLUX_ROOT";

// The machine root without a trailing '/' ("" stands for the real root).
std::string machineRootPrefix();

// An absolute system path below the machine root: systemPath("/var/lib").
std::string systemPath(std::string_view absolutePath);

}  // namespace platform
