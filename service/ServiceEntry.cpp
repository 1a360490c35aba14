#include "service/ServiceEntry.h"

#include "service/BackupEngine.h"
#include "service/ConsoleSignals.h"

#include <cstdio>

namespace {

int runConsole()
{
    ConsoleSignals quitWatcher;
    BackupEngine::instance().runEngine();
    return 0;
}

int runServiceFramework(const QStringList& /*arguments*/)
{
    std::fputs("MorluxSvc: the service framework is not yet available; run \"MorluxSvc -d\" for the console mode.\n",
               stderr);
    return 2;
}

}  // namespace

int serviceMain(const QStringList& arguments)
{
    if (arguments.size() == 1 && arguments.front() == "-d")
        return runConsole();
    return runServiceFramework(arguments);
}
