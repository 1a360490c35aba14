/*
 * Runs the backup engine as the body of a service and turns service controls into engine flags.
 * Run stays inside the engine until it ends, while the handlers only set or clear a flag and
 * return, so a stop takes effect when the engine next looks at it.
 */
#include "service/MorluxSvc.h"

#include "foundation/state/EngineState.h"
#include "service/BackupEngine.h"

#include <cstdio>

MorluxSvc::MorluxSvc()
    : CNTService(QString::fromLatin1(kServiceName), QString::fromLatin1(kDisplayName),
                 QString::fromLatin1(kDescription), kAcceptStop)
{
    startType = 2;
    allowCommandLineSCL = true;
}

void MorluxSvc::Run(const QStringList&)
{
    ReportStatus(ServiceStartPending, 1, 1100);
    eventLog().report(ServiceEventType::Information, EventServiceStarted, {displayName()});
    // The notice has to be in place before runEngine, which holds this thread until the engine
    // ends.
    BackupEngine& engine = BackupEngine::instance();
    // Ready once the engine has its command socket and worker pool.
    engine.setStartedNotice([this] { ReportStatus(ServiceRunning); });
    engine.runEngine();
    eventLog().report(ServiceEventType::Information, EventServiceStopped, {displayName()});
}

void MorluxSvc::OnStop()
{
    engineState().stop = true;
}

void MorluxSvc::OnPause()
{
    engineState().pause = true;
}

void MorluxSvc::OnContinue()
{
    engineState().pause = false;
}

void MorluxSvc::OnShutdown()
{
    OnStop();
}

void MorluxSvc::ShowHelp()
{
    std::fputs("Morlux Tarvik Service \nUsage: MorluxSvc [ -install | -uninstall | -remove | -start | -pause | "
               "-continue | -stop | -help | -? ]\n",
               stdout);
}
