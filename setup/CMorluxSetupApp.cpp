/*
 * Runs the setup dialog in a single instance, then starts the tray program and lets the process
 * end.
 */
#include "setup/CMorluxSetupApp.h"

#include "setup/CMorluxSetupDlg.h"
#include "setup/TrayLauncher.h"
#include "foundation/SiblingPrograms.h"

#include <QApplication>
#include <QMessageBox>

bool CMorluxSetupApp::InitInstance()
{
    if (!CheckSingleInstance(QString::fromLatin1(kSetupInstanceId)))
        return false;
    {
        // The inner block destroys the dialog, which joins store work that was given up, before
        // the tray starts.
        CMorluxSetupDlg dialog;
        setMainWindow(&dialog);
        dialog.exec();
        setMainWindow(nullptr);
    }
    QString why;
    if (!traylaunch::launchTray(&why))
        QMessageBox::warning(nullptr, QApplication::applicationName(),
                             siblings::launchFailureText(QStringLiteral("MorluxTray"), why));
    return false;
}
