#pragma once

// A real backup for the desktop browser's tests: the service's passes protect
// a folder on a loop-mounted ext4 volume into a folder store, the service's
// command server listens, and the restore browser's module is registered in
// the test's machine root. The window loads it through that registration.

#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "restore_browser/desktop/BrowserWindow.h"
#include "restore_browser/desktop/MessageBoxWindow.h"
#include "restore_browser/desktop/ProgressWindow.h"
#include "shellkit/ShellModule.h"
#include "service/BackupEngine.h"
#include "service/CmdServer.h"
#include "service/DemoSetup.h"
#include "foundation/state/EngineState.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/restore/RestoreTestSupport.h"
#include "tests/restore/ServiceCommandLog.h"
#include "tests/tray/DesktopSession.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/WaitUntil.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>

#include <deque>
#include <sys/stat.h>
#include <ostream>
#include <functional>
#include <thread>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) { *os << list.join('|').toStdString(); }
QT_END_NAMESPACE

namespace browsertest {

inline QByteArray textOf(const QString& seed, int size)
{
    QByteArray bytes;
    while (bytes.size() < size)
        bytes += seed.toUtf8() + ' ' + QByteArray::number(bytes.size()) + '\n';
    return bytes;
}

inline void setModified(const QString& path, qint64 secs)
{
    QFile file(path);
    file.open(QIODevice::ReadWrite);
    file.setFileTime(QDateTime::fromSecsSinceEpoch(secs), QFileDevice::FileModificationTime);
}

inline QString modulePath()
{
    QString build = QString::fromLocal8Bit(qgetenv("MORLUX_TEST_BINARY_DIR"));
    if (build.isEmpty())
        build = QCoreApplication::applicationDirPath() + "/..";
    return build + "/restore_browser/libMorluxNSE.so";
}

// Waits for a condition while the event loop runs (dialogs, queued calls).
template <typename Condition>
bool waitFor(Condition condition, int timeoutMs = testsupport::kEventLimitMs)
{
    return traytest::waitFor(condition, timeoutMs);
}

template <class Window>
Window* shown()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<Window*>(widget); window && window->isVisible())
            return window;
    }
    return nullptr;
}

// Acts on the message boxes a command shows, in turn, from the box's own
// event loop: each action gets the box and must end it (or not, to test
// what does not end it).
class BoxAnswers {
public:
    using Action = std::function<void(MessageBoxWindow&)>;

    BoxAnswers()
    {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }
    void then(Action action) { actions_.push_back(std::move(action)); }
    int seen() const { return seen_; }
    QStringList texts() const { return texts_; }

private:
    void poll()
    {
        MessageBoxWindow* box = shown<MessageBoxWindow>();
        if (!box || box == last_ || actions_.empty())
            return;
        last_ = box;
        ++seen_;
        if (auto* label = box->findChild<QLabel*>("messageText"))
            texts_ << label->text();
        Action action = actions_.front();
        actions_.pop_front();
        action(*box);
    }

    QTimer timer_;
    std::deque<Action> actions_;
    QPointer<MessageBoxWindow> last_;
    int seen_ = 0;
    QStringList texts_;
};

inline void clickButton(MessageBoxWindow& box, int commandId)
{
    QPushButton* button = box.button(commandId);
    if (button)
        button->click();
}

// The action of a menu by its caption, or null.
inline QAction* actionOf(QMenu& menu, const QString& caption)
{
    for (QAction* action : menu.actions()) {
        if (action->text() == caption)
            return action;
    }
    return nullptr;
}

// Points the user's runtime folder (temporary copies of Open, Copy and the
// clipboard) at a private temporary folder while it lives.
class TempRuntimeFolder {
public:
    TempRuntimeFolder() : previous_(qgetenv("XDG_RUNTIME_DIR"))
    {
        ::chmod(dir_.path().toLocal8Bit().constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", dir_.path().toLocal8Bit());
    }
    ~TempRuntimeFolder()
    {
        if (previous_.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", previous_);
    }

private:
    QTemporaryDir dir_;
    QByteArray previous_;
};

// The shared world: the passes run once per test program.
struct World {
    TempMachineRoot root;
    TempUserConfig user;
    TempRuntimeFolder runtime;
    LoopVolume volume{LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 128};
    QTemporaryDir storeDir;
    QString folder;
    QString volumeName;  // the window's name of the volume
    BackupEngine engine;
    CmdServer commands;
    QStringList versions;  // of "four.txt", oldest first
    int64_t passes = 0;
    QString setUpError;

    void pass() { engine.backupPass(++passes); }

    // Makes the files with fill(), runs a pass, then one more per further
    // version of "four.txt", and registers the module.
    void build(const std::function<void(const QString&)>& fill, int bulkFiles, int extraVersions)
    {
        if (!volume.available())
            return;
        engineState().stop = false;
        engineState().pause = false;
        QThreadPool::globalInstance()->setMaxThreadCount(8);
        folder = volume.mountPoint() + "/data";
        fill(folder);
        for (int i = 0; i < bulkFiles; ++i)
            writeFileBytes(QString("%1/bulk/f%2.bin").arg(folder).arg(i), randomBytes(256 * 1024, 100 + i));
        versions << textOf("first", 5000);
        writeFileBytes(folder + "/four.txt", versions.back().toUtf8());
        if (!setUpLocalBackup(storeDir.path() + "/store", folder, &setUpError))
            return;
        commands.start();
        pass();
        for (int i = 0; i < extraVersions; ++i) {
            // Versions are told apart by their protection time.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            versions << textOf(QString("edit%1").arg(i), 5000 + versions.size());
            writeFileBytes(folder + "/four.txt", versions.back().toUtf8());
            pass();
        }
        platform::ShellModule module;
        if (!module.load(modulePath()) || module.registerServer() != platform::S_OK)
            setUpError = "the module did not register: " + module.error();
    }

    void stop()
    {
        engineState().stop = true;
        commands.stop();
        engineState().stop = false;
        QThreadPool::globalInstance()->waitForDone();
    }
};

}  // namespace browsertest
