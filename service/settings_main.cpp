/*
 * Passes the command line, without the program's own name, and the standard streams to
 * runSettingsCommand, whose result becomes the exit code.
 */
#include "platform/MachineRoot.h"
#include "service/SettingsCommand.h"

#include <QCoreApplication>

// morlux-settings: see service/SettingsCommand.h.
int main(int argc, char* argv[])
{
    if (!platform::acceptMachineRoot("morlux-settings"))
        return 1;
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    QTextStream out(stdout);
    QTextStream err(stderr);
    return runSettingsCommand(arguments, out, err);
}
