/*
 * Gives the module's entry point macro its class factory and a function that logs unexpected
 * failures by operation.
 */
#include "foundation/ServiceLog.h"
#include "shellkit/ModuleEntryPoints.h"
#include "restore_browser/CMorluxNSEFolderFactory.h"

namespace {

void logFailure(const char* operation)
{
    ServiceLog::instance().write(QStringLiteral("MorluxNSE %1: unexpected failure").arg(operation));
}

}  // namespace

MORLUX_SHELL_MODULE_EXPORTS(CMorluxNSEFolderFactory, logFailure)
