/*
 * Starts the tray in a fixed order: the single instance check, then the command line, then the log
 * and the dialog object.
 */
#include "tray/CMorluxTrayApp.h"

#include "foundation/ServiceLog.h"
#include "tray/CMorluxTrayDlg.h"
#include "tray/StatusDialog.h"

#include <cstdio>

CMorluxTrayApp::CMorluxTrayApp(QStringList arguments) : arguments_(std::move(arguments))
{
    // Set in advance, so a refused command line needs no code of its own in InitInstance.
    setInitFailureCode(kBadCommandLine);
}

CMorluxTrayApp::~CMorluxTrayApp() = default;

bool CMorluxTrayApp::isLaunchCommandLine(const QStringList& arguments)
{
    // "/5096318" passes with 1 + 7 characters; several arguments count with one space between each
    // two.
    return arguments.join(QLatin1Char(' ')).size() == 8;
}

bool CMorluxTrayApp::InitInstance()
{
    if (!CheckSingleInstance(QString::fromLatin1(kTrayInstanceId))) {
        setInitFailureCode(0);  // the running tray was told
        return false;
    }
    if (!isLaunchCommandLine(arguments_)) {
        std::fprintf(stderr, "MorluxTray is started at logon with its launch argument.\n");
        return false;
    }
    ServiceLog::instance();
    dialog_ = std::make_unique<CMorluxTrayDlg>();
    connect(dialog_.get(), &CMorluxTrayDlg::statusWindowShown, this, [this](QWidget* window) { setMainWindow(window); });
    dialog_->OnInitDialog();
    return true;
}
