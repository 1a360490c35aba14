/*
 * Checks the environment for signs that systemd started the process and passes state lines to
 * sd_notify, counting only a positive result as sent.
 */
#include "platform/ServiceNotify.h"

#include <cstdlib>
#include <systemd/sd-daemon.h>

namespace platform {

bool startedBySystemd()
{
    const char* notifySocket = std::getenv("NOTIFY_SOCKET");
    const char* invocation = std::getenv("INVOCATION_ID");
    return (notifySocket && *notifySocket) || (invocation && *invocation);
}

bool notifyServiceManager(const std::string& state)
{
    return sd_notify(0, state.c_str()) > 0;
}

}  // namespace platform
