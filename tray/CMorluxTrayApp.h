#pragma once

#include "setup/CWinAppEx.h"

#include <QStringList>

#include <memory>

class CMorluxTrayDlg;

// The tray program: one instance per user, started at logon (or by the
// setup program) with its 8-character launch argument only.
class CMorluxTrayApp : public CWinAppEx {
    Q_OBJECT
public:
    // Exit code of a start with another command line.
    static constexpr int kBadCommandLine = 2;

    explicit CMorluxTrayApp(QStringList arguments);
    ~CMorluxTrayApp() override;

    bool InitInstance() override;

    // The command line without the program's name, as the launch passed it.
    static bool isLaunchCommandLine(const QStringList& arguments);

private:
    QStringList arguments_;
    std::unique_ptr<CMorluxTrayDlg> dialog_;
};
