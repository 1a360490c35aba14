#pragma once

#include <string>
#include <string_view>

// Every system path (application data, registry hives, /etc, /run) lives below
// one machine root: $MORLUX_ROOT, or "/" when it is unset or empty. Tests and
// the console demo point it at a folder of their own.
//
// A process running as root trusts what it finds below the machine root (the
// administrators group setting, the databases whose rights it widens), so it
// uses no machine root that another user could change.
namespace platform {

inline constexpr const char* kMachineRootVariable = "MORLUX_ROOT";

// The machine root without a trailing '/' ("" stands for the real root).
std::string machineRootPrefix();

// An absolute system path below the machine root: systemPath("/var/lib").
std::string systemPath(std::string_view absolutePath);

// Empty when a process running as root may use root as its machine root: the
// real root, or an absolute path of folders only, no link on the way, that it
// and every folder above it are owned by root and writable by nobody else. A
// folder above it may be writable by others when it has the sticky bit (as
// /tmp), since nobody else can then replace the root-owned folder below it.
// Nothing in /proc is taken. Otherwise says why not.
std::string untrustedMachineRootReason(const std::string& root);

// For a program's start: empty unless this process runs as root on a machine
// root that it must not use; then the whole message, naming the program.
std::string machineRootRefusal(std::string_view program);

// False after telling standard error and the system log why, when this
// process must not use its machine root (a program ends then).
bool acceptMachineRoot(std::string_view program);

}  // namespace platform
