/*
 * Sets up the Qt application, hands the command line to CMorluxTrayApp and returns its exit code.
 */
#include "tray/CMorluxTrayApp.h"
#include "tray/TrayIconImage.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    application.setApplicationName("MorluxTray");
    application.setWindowIcon(trayIconImage());
    // Qt quits by default when the last window closes; the tray must stay.
    application.setQuitOnLastWindowClosed(false);
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    CMorluxTrayApp app(arguments);
    return app.run();
}
