#include "platform/MachineRoot.h"
#include "service/ServiceEntry.h"

#include <QCoreApplication>

#include <sys/stat.h>

int main(int argc, char* argv[])
{
    // Nothing the service makes is readable by others unless it says so.
    ::umask(027);
    if (!platform::acceptMachineRoot("MorluxSvc"))
        return 1;
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return serviceMain(arguments);
}
