#include "setup/CMorluxSetupApp.h"

#include "setup/CMorluxSetupDlg.h"
#include "setup/TrayLauncher.h"

bool CMorluxSetupApp::InitInstance()
{
    if (!CheckSingleInstance(QString::fromLatin1(kSetupInstanceId)))
        return false;
    {
        CMorluxSetupDlg dialog;
        setMainWindow(&dialog);
        dialog.exec();
        setMainWindow(nullptr);
    }
    traylaunch::launchTray();
    return false;
}
