/*
 * Runs a window program from its start to its exit code, and turns each request that instance_
 * signals, from a second start or from the followed pipe, into a call of OnAnotherInstance.
 */
#include "setup/CWinAppEx.h"

#include <QApplication>
#include <QWidget>

#include <sys/stat.h>

CWinAppEx::CWinAppEx()
{
    connect(&instance_, &SingleInstance::anotherInstance, this, [this] { OnAnotherInstance(); });
}

CWinAppEx::~CWinAppEx() = default;

bool CWinAppEx::CheckSingleInstance(const QString& instanceId)
{
    if (instanceId.isNull())
        return true;
    return instance_.acquire(instanceId);
}

bool CWinAppEx::FollowElevatingParent(int fd)
{
    struct stat st {};
    // pkexec sets PKEXEC_UID, and standard input could as well be a terminal or a plain file, so
    // both tests must pass.
    if (!qEnvironmentVariableIsSet("PKEXEC_UID") || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return false;
    instance_.takeRequestsFrom(fd);
    return true;
}

bool CWinAppEx::OnAnotherInstance()
{
    QWidget* window = QApplication::activeModalWidget();
    if (!window)
        window = mainWindow_;
    if (!window)
        return true;
    if (!window->isVisible())
        window->showNormal();
    else if (window->isMinimized())
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
    return true;
}

int CWinAppEx::run()
{
    if (!InitInstance())
        return initFailureCode_;
    return QApplication::exec();
}
