/*
 * Places the command socket's path under the machine root.
 */
#include "foundation/CommandPipe.h"

#include "platform/MachineRoot.h"

QString commandPipePath()
{
    return QString::fromStdString(platform::systemPath("/run/tarvik/TarvikPipe"));
}
