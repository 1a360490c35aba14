#pragma once

#include "setup/SingleInstance.h"

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QString>



// The application base of the window programs (setup, options and tray).
// It keeps each program to one running instance per user: the program calls
// CheckSingleInstance with its own id first thing in InitInstance; a second
// start asks the running one to bring its window forward and ends with exit
// code 0. The QApplication itself lives in main, beside this object.
class CWinAppEx : public QObject {
    Q_OBJECT
public:
    // Instance ids of the three programs.
    static constexpr const char* kSetupInstanceId = "5F3C81E6-2D47-4B09-8A1E-C64D92B7F015";
    static constexpr const char* kOptionsInstanceId = "E8D42B17-96C0-4f3a-B5E2-71A9C04D6B83";
    static constexpr const char* kTrayInstanceId = "7c3e52a09b18d4f6e20a95c7d13b8e64";

    CWinAppEx();
    ~CWinAppEx() override;

    // True: carry on (first instance). False: another instance runs and was
    // told; InitInstance returns false. A null id checks nothing.
    bool CheckSingleInstance(const QString& instanceId);
    // The running instance's answer to a second start: the window in front of
    // the program (a modal dialog when one is open, else the main window) is
    // shown when hidden, restored when minimised, raised and activated.
    virtual bool OnAnotherInstance();
    // For a program run as root through pkexec by its own user-side process,
    // which holds the user's instance lock meanwhile: the requests that
    // process passes on through the pipe on fd (standard input) are taken
    // too. True when fd is such a pipe and is followed.
    bool FollowElevatingParent(int fd);

    // Builds the program's windows; false ends the program.
    virtual bool InitInstance() = 0;
    // InitInstance and, when it succeeded, the event loop. The exit code.
    int run();

    void setMainWindow(QWidget* window) { mainWindow_ = window; }
    QWidget* mainWindow() const { return mainWindow_; }
    // The exit code when InitInstance returns false (0 unless set).
    void setInitFailureCode(int code) { initFailureCode_ = code; }

private:
    SingleInstance instance_;
    QPointer<QWidget> mainWindow_;
    int initFailureCode_ = 0;
};
