#pragma once

#include "platform/ProgramRun.h"

#include <string>
#include <vector>

// systemd as the service manager: the text of a service unit, and systemctl
// for the machine root's unit folder (through --root when that root is not
// the live system's).
namespace platform {

struct ServiceUnit {
    std::string description;
    // The program and its arguments, as ExecStart runs them.
    std::vector<std::string> command;
    EnvironmentList environment;
    // How long systemd waits for the service to end after SIGTERM before it
    // kills what is left.
    int stopTimeoutSeconds = 60;
};

// One ExecStart word: in double quotes, '\\' and '"' escaped, '%' and '$'
// doubled so that systemd expands neither specifiers nor variables.
std::string systemdQuoted(const std::string& word);

// A Type=notify unit that restarts on failure, stops the main process with
// SIGTERM (KillMode=mixed) and is wanted by multi-user.target.
std::string serviceUnitText(const ServiceUnit& unit);

// True when this machine was booted with systemd as its service manager.
bool systemdIsServiceManager();

class Systemctl {
public:
    // root: the machine root ("" for the live system).
    explicit Systemctl(std::string root) : root_(std::move(root)) {}

    bool offline() const { return !root_.empty(); }
    // Each returns systemctl's result; daemon-reload is skipped offline
    // (systemctl refuses it with --root, and no manager runs there).
    ProgramResult daemonReload() const;
    ProgramResult enable(const std::string& unit) const;
    ProgramResult disable(const std::string& unit) const;
    ProgramResult start(const std::string& unit) const;
    ProgramResult stop(const std::string& unit) const;
    // "active", "activating", "deactivating", "inactive", "failed"...
    std::string activeState(const std::string& unit) const;

private:
    ProgramResult run(const std::vector<std::string>& arguments) const;

    std::string root_;
};

}  // namespace platform
