#pragma once

#include <string>
#include <utility>
#include <vector>

// Runs another program from an argument vector (never through a shell) and
// waits for it to end.
namespace platform {

struct ProgramResult {
    // The program's exit code; -1 when it could not be started or was killed.
    int exitCode = -1;
    // Its standard output and standard error, merged.
    std::string output;
};

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// Looks the program up on PATH when it has no '/'. The child inherits this
// process's environment with `extra` added (replacing values of those names).
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const EnvironmentList& extra = {});

}  // namespace platform
