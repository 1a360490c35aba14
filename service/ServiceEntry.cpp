#include "service/ServiceEntry.h"

#include "foundation/AdministratorsData.h"
#include "foundation/Settings.h"
#include "service/BackupEngine.h"
#include "service/ConsoleSignals.h"
#include "service/MorluxSvc.h"
#include "service/ServiceCommandLine.h"

#include <unistd.h>

namespace {

int runConsole()
{
    ConsoleSignals quitWatcher;
    BackupEngine::instance().runEngine();
    return 0;
}

int runServiceFramework(const QStringList& arguments)
{
    CNTServiceCommandLineInfo info;
    MorluxSvc service;
    parseServiceArguments(info, arguments);
    return service.ProcessShellCommand(info);
}

}  // namespace

int serviceMain(const QStringList& arguments)
{
    // Machine keys made by older versions were root's alone; the
    // administrators group may change too, and a group used before keeps
    // nothing of what the service gives the group.
    if (::geteuid() == 0) {
        secureAdministratorKeys();
        handDataToAdministrators();
    }
    if (arguments.size() == 1 && arguments.front() == "-d")
        return runConsole();
    return runServiceFramework(arguments);
}
