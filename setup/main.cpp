/*
 * Runs the setup in two stages, chosen by the effective user. An ordinary user's process takes the
 * instance lock and runs the program again as root; the root process checks its machine root and
 * then runs the setup itself.
 */
#include "foundation/ServiceLog.h"
#include "platform/MachineRoot.h"
#include "setup/CMorluxSetupApp.h"
#include "setup/RootElevation.h"
#include "setup/SetupTexts.h"
#include "setup/SingleInstance.h"
#include "tray/TrayIconImage.h"

#include <QApplication>

#include <unistd.h>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    application.setApplicationName(QString::fromLatin1(setuptext::kProgramName));
    application.setWindowIcon(trayIconImage());
    // Done before the user check, so both stages take the argument.
    rootelevation::takeMachineRootArgument(QCoreApplication::arguments());
    if (::geteuid() != 0) {
        // A second start of the user's ends here, before any password is asked.
        SingleInstance instance;
        if (!instance.acquire(QString::fromLatin1(CWinAppEx::kSetupInstanceId)))
            return 0;
        // The instance lives until this call returns, which keeps the lock held for that time.
        return rootelevation::rerunAsRoot(QCoreApplication::applicationFilePath(),
                                          QStringLiteral(MORLUX_SETUP_POLKIT_ACTION),
                                          rootelevation::machineRootArguments(), &instance);
    }
    if (!platform::acceptMachineRoot("MorluxSetup"))
        return 1;
    ServiceLog::instance();
    CMorluxSetupApp app;
    // Standard input is the channel from the user-side process.
    app.FollowElevatingParent(STDIN_FILENO);
    return app.run();
}
