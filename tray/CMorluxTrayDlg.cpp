/*
 * Keeps a tray icon in step with the backup service. Until it is closed, each timer tick checks
 * that a store is configured, and every tenth one reads the statistics into record_, from which
 * the status, the tooltip and at times a balloon are made. Menu choices arrive by id and become
 * pipe commands, program starts or windows. closed_ is set before the icon is removed and stops
 * later ticks and updates.
 */
#include "tray/CMorluxTrayDlg.h"

#include "foundation/Administrators.h"
#include "foundation/CommandPipe.h"
#include "foundation/SiblingPrograms.h"
#include "foundation/Registry.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "restore_browser/CmdClient.h"
#include "tray/AboutDialog.h"
#include "tray/StatusDialog.h"
#include "tray/TrayIconImage.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace {

// tick_ runs from 0 to 59 in half seconds, so balloons fall about 15 seconds into each 30-second
// round. The value must be a multiple of 10, as only those ticks reload.
constexpr int kBalloonTick = 30;
constexpr int kBalloonTextLimit = 255;
constexpr int kBalloonTitleLimit = 63;

bool wantsBalloon(int32_t code)
{
    return code == StatusNotConfigured || code == StatusNoFolders || code == StatusCleaned ||
           code == StatusServiceStopped;
}

}  // namespace

CMorluxTrayDlg::CMorluxTrayDlg() : image_(trayIconImage())
{
    icon_.setIcon(image_);
    connect(&timer_, &QTimer::timeout, this, &CMorluxTrayDlg::onTimer);
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Context)
            showTrayMenu();
        else if (reason == QSystemTrayIcon::DoubleClick)
            showAboutBox();
    });
}

CMorluxTrayDlg::~CMorluxTrayDlg()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    removeTrayIcon();
    // The window has no parent, so it is deleted here; the pointer is null if it was closed
    // before. Its destroyed signal still writes busy_, which is alive inside this body.
    if (statusWindow_)
        delete statusWindow_;
}

void CMorluxTrayDlg::OnInitDialog()
{
    createTrayMenu();
    updateTrayIcon(IconAdd);
    reloadStats();
}

void CMorluxTrayDlg::createTrayMenu()
{
    timer_.start(kTimerMs);
    menu_.setObjectName("TrayMenu");
    for (const TrayMenuItem& item : kTrayMenu) {
        if (item.id == 0) {
            menu_.addSeparator();
            continue;
        }
        QAction* action = menu_.addAction(QString::fromLatin1(item.text));
        action->setData(item.id);
        const int id = item.id;
        connect(action, &QAction::triggered, this, [this, id] { onTrayCommand(id); });
    }
    // Pause and slow mode can change between two readings, so the states are set anew just before
    // the menu opens.
    connect(&menu_, &QMenu::aboutToShow, this, &CMorluxTrayDlg::showTrayMenu);
    icon_.setContextMenu(&menu_);
    showTrayMenu();
}

QAction* CMorluxTrayDlg::action(int id) const
{
    // A separator carries no id and would read as 0, so it is left out: showTrayMenu's lookup of
    // id 0 gets null and skips the entry.
    for (QAction* action : menu_.actions())
        if (action->data().toInt() == id && !action->isSeparator())
            return action;
    return nullptr;
}

void CMorluxTrayDlg::showTrayMenu()
{
    TrayMenuState state;
    state.administrator = isUserAdmin();
    state.paused = readPause();
    state.slow = readSlowMode();
    for (const TrayMenuItem& item : kTrayMenu)
        if (QAction* a = action(item.id))
            a->setEnabled(isTrayItemEnabled(item.id, state));
}

// True means that the id is known, not that the command worked.
bool CMorluxTrayDlg::onTrayCommand(int id)
{
    switch (id) {
    case CmdHideTrayIcon:
        quit();
        return true;
    case CmdAbout: {
        AboutDialog about;
        about.exec();
        return true;
    }
    case CmdFoldersAndOptions:
        startProgram("MorluxOptions", CmdFoldersAndOptions);
        return true;
    case CmdSettings:
        startProgram("MorluxSetup", CmdSettings);
        return true;
    case CmdPause:
        sendCommand(PipePause);
        return true;
    case CmdResume:
        sendCommand(PipeResume);
        return true;
    case CmdFastMode:
        sendCommand(PipeFastMode);
        return true;
    case CmdSlowMode:
        sendCommand(PipeSlowMode);
        return true;
    case CmdStatus:
        showStatusWindow();
        return true;
    default:
        return false;
    }
}

void CMorluxTrayDlg::sendCommand(int32_t command)
{
    // One command per connection; a failure is only logged by the client.
    CmdClient().send(command);
}

void CMorluxTrayDlg::startProgram(const QString& name, int id)
{
    QString why;
    if (siblings::start(name, {}, &why))
        return;
    ServiceLog::instance().write(QStringLiteral("Launch failed: ") + why);
    const QAction* item = action(id);
    const QString caption = item ? item->text() : name;
    QMessageBox::warning(nullptr, QString::fromLatin1(kBalloonTitle), siblings::launchFailureText(caption, why));
}

TrayStatus CMorluxTrayDlg::currentStatus() const
{
    // A refused reading counts until one succeeds, even for an administrator.
    if (statsDenied_ || !isUserAdmin())
        return rightsNeededStatus();
    return buildStatus(readStatusInputs(record_));
}

bool CMorluxTrayDlg::updateTrayIcon(IconMessage message)
{
    // Removal comes before the closed_ test, because quit and the destructor set closed_ first.
    if (message == IconDelete) {
        icon_.hide();
        return true;
    }
    if (closed_)
        return false;  // a removed icon stays removed
    status_ = currentStatus();
    icon_.setToolTip(tooltipText(status_).left(kTooltipLimit));
    if (message == IconAdd && !icon_.isVisible())
        icon_.show();
    if (wantsBalloon(status_.code) && tick_ == kBalloonTick)
        icon_.showMessage(QString::fromLatin1(kBalloonTitle).left(kBalloonTitleLimit),
                          status_.line.left(kBalloonTextLimit), QSystemTrayIcon::Information);
    return true;
}

void CMorluxTrayDlg::removeTrayIcon()
{
    // The timer goes first, so that no tick can show the icon again.
    timer_.stop();
    menu_.clear();
    updateTrayIcon(IconDelete);
}

void CMorluxTrayDlg::reloadStats()
{
    try {
        updateTrayIcon(IconAdd);
        // Read into a local, so a failed reading leaves the last good record_ in place.
        StatusRecord record;
        const StatsReadResult result = readStats(record);
        if (result == StatsReadResult::Read)
            record_ = record;
        if (result == StatsReadResult::Read || result == StatsReadResult::Denied) {
            statsDenied_ = result == StatsReadResult::Denied;
            updateTrayIcon(IconModify);
        }
        showTrayMenu();
    } catch (...) {
    }
}

StatsReadResult CMorluxTrayDlg::readStats(StatusRecord& record) { return readTrayStats(record); }

bool CMorluxTrayDlg::isStoreConfigured() const
{
    RegistryKey key;
    return key.open(QString::fromLatin1(settings::kStoreIdKey), KeyRead) == 0;
}

void CMorluxTrayDlg::onTimer()
{
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    // Asked at each tick, not only at the reloads, so the tray ends soon after the store's key is
    // gone.
    if (isStoreConfigured()) {
        if (tick_ % 10 == 0)
            reloadStats();
        // Advanced after the reload, so that updateTrayIcon still sees 30 in the balloon's tick;
        // 60 is a multiple of 10, so the step from 59 to 0 keeps the spacing.
        tick_ = (tick_ + 1) % 60;
    } else {
        quit();
    }
}

void CMorluxTrayDlg::quit()
{
    // onTimer calls this with the mutex already held, which the recursive mutex allows; a second
    // call finds closed_ set and does nothing.
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    closed_ = true;
    removeTrayIcon();
    QCoreApplication::quit();
}

void CMorluxTrayDlg::showAboutBox()
{
    // exec lets further double clicks in, and busy_ drops them; an open status window blocks this
    // box as well.
    if (busy_)
        return;
    busy_ = true;
    AboutDialog about;
    about.exec();
    busy_ = false;
}

void CMorluxTrayDlg::showStatusWindow()
{
    if (busy_)
        return;
    busy_ = true;
    statusWindow_ = new StatusDialog;
    // show returns at once, so busy_ is cleared only when the window, which deletes itself on
    // closing, is gone.
    connect(statusWindow_, &QObject::destroyed, this, [this] { busy_ = false; });
    statusWindow_->show();
    emit statusWindowShown(statusWindow_);
}
