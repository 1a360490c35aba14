/*
 * Sets up a backup into a local store folder from two command-line arguments, then prints where
 * the pass phrase is kept.
 */
#include "foundation/Settings.h"
#include "platform/MachineRoot.h"
#include "service/DemoSetup.h"

#include <QCoreApplication>

#include <cstdio>

// MorluxDemoSetup <store folder> <folder to protect>
int main(int argc, char* argv[])
{
    if (!platform::acceptMachineRoot("MorluxDemoSetup"))
        return 1;
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    // The program's own name counts as an argument, so two folders make three. Exit code 2 means
    // wrong usage, 1 a refused start or a failed setup.
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: MorluxDemoSetup <store folder> <folder to protect>\n");
        return 2;
    }
    QString error;
    if (!setUpLocalBackup(arguments.at(1), arguments.at(2), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("Pass phrase:  %s/ (DATA_PASS_PHRASE; keep a copy elsewhere: it is needed with the store id to\n"
                "              recover the backups on a new machine)\n",
                qPrintable(secretsKeyFolder()));
    return 0;
}
