#pragma once

#include <string>

// What a service started by systemd tells it about its state (READY=1,
// STATUS=..., STOPPING=1), through the socket systemd names in NOTIFY_SOCKET.
namespace platform {

// True when systemd started this process as a service (it set NOTIFY_SOCKET
// or INVOCATION_ID).
bool startedBySystemd();

// Sends the state lines; does nothing when no manager listens. True when sent.
bool notifyServiceManager(const std::string& state);

}  // namespace platform
