/*
 * Hands the factory and a failure logger to the entry-point macro; the logger names the operation
 * in the service log.
 */
#include "context_menu/CMorluxCtxMenuExtFactory.h"
#include "foundation/ServiceLog.h"
#include "shellkit/ModuleEntryPoints.h"

namespace {

void logFailure(const char* operation)
{
    ServiceLog::instance().write(QStringLiteral("MorluxCtxMenuExt %1: unexpected failure").arg(operation));
}

}  // namespace

MORLUX_SHELL_MODULE_EXPORTS(CMorluxCtxMenuExtFactory, logFailure)
