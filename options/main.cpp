/*
 * Runs in one of two roles, chosen by the effective user id. Without root it takes the
 * single-instance lock and starts the program again as root, ending with that run's exit code; as
 * root it checks the machine root and runs the options themselves.
 */
#include "foundation/ServiceLog.h"
#include "options/CMorluxOptionsApp.h"
#include "options/OptionsTexts.h"
#include "platform/MachineRoot.h"
#include "setup/RootElevation.h"
#include "setup/SingleInstance.h"
#include "tray/TrayIconImage.h"

#include <QApplication>

#include <unistd.h>

int main(int argc, char** argv)
{
    // Comes first, since the widgets and message boxes of either role need it.
    QApplication application(argc, argv);
    application.setApplicationName(QString::fromLatin1(optionstext::kProgramName));
    application.setWindowIcon(trayIconImage());
    rootelevation::takeMachineRootArgument(QCoreApplication::arguments());
    if (::geteuid() != 0) {
        // A second start of the user's ends here, before any password is asked.
        SingleInstance instance;
        if (!instance.acquire(QString::fromLatin1(CWinAppEx::kOptionsInstanceId)))
            return 0;
        // The instance is still in scope here, so the pointer stays valid until the call returns.
        return rootelevation::rerunAsRoot(QCoreApplication::applicationFilePath(),
                                          QStringLiteral(MORLUX_OPTIONS_POLKIT_ACTION),
                                          rootelevation::machineRootArguments(), &instance);
    }
    // Reached only as root.
    if (!platform::acceptMachineRoot("MorluxOptions"))
        return 1;
    ServiceLog::instance();
    CMorluxOptionsApp app;
    // Must be set up before run(), whose result ends the program.
    app.FollowElevatingParent(STDIN_FILENO);
    return app.run();
}
