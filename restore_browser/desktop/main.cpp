/*
 * Opens a registered folder in a browser window and runs the Qt event loop until the application
 * quits. The machine root is checked first, before Qt starts; then the command line is parsed, and
 * the window is shown only if the folder opened. Failures end the process with exit code 1.
 */
#include "platform/MachineRoot.h"
#include "restore_browser/desktop/BrowserWindow.h"
#include "tray/TrayIconImage.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <QTextStream>

// MorluxNSEBrowser [name]: the registered folder of that name under My
// Computer (the first one when no name is given) in a window.
int main(int argc, char* argv[])
{
    if (!platform::acceptMachineRoot("MorluxNSEBrowser"))
        return 1;
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("MorluxNSEBrowser"));
    QApplication::setWindowIcon(trayIconImage());
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Browses and restores backed-up files and their versions."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("name"), QStringLiteral("The registered folder to show."));
    // Ends the process itself for --help or an unknown option, so no window is built then.
    parser.process(application);
    BrowserWindow window;
    const QStringList names = parser.positionalArguments();
    if (!window.open(names.isEmpty() ? QString() : names.front())) {
        QTextStream(stderr) << window.error() << Qt::endl;
        QMessageBox::critical(nullptr, QStringLiteral("Morlux Tarvik"), window.error());
        return 1;
    }
    window.show();
    return application.exec();
}
