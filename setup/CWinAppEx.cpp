#include "setup/CWinAppEx.h"

#include <QApplication>
#include <QWidget>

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
