/*
 * Runs a function directly when already on the application's thread, where a blocking queued call
 * would deadlock, and otherwise waits for it.
 */
#include "restore_browser/desktop/GuiThread.h"

#include <QCoreApplication>
#include <QThread>

bool onGuiThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

void runOnGuiThread(const std::function<void()>& function)
{
    if (onGuiThread())
        function();
    else
        QMetaObject::invokeMethod(QCoreApplication::instance(), function, Qt::BlockingQueuedConnection);
}
