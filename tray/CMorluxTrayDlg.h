#pragma once

#include "foundation/state/EngineState.h"
#include "tray/TrayMenu.h"
#include "tray/TrayStatus.h"

#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <mutex>

class StatusDialog;

// The tray's notification icon with its menu: the icon's tooltip and
// balloons tell the service's status from the statistics file, re-read every
// 5 seconds by a 500 ms timer, and the menu sends the service's transfer
// commands and opens the settings programs, the status window and the About
// box. Everything runs on the GUI thread; the timer handler and the quit
// command hold one mutex, and once the icon is removed nothing brings it back.
class CMorluxTrayDlg : public QObject {
    Q_OBJECT
public:
    static constexpr int kTimerMs = 500;
    enum IconMessage { IconAdd, IconModify, IconDelete };

    CMorluxTrayDlg();
    ~CMorluxTrayDlg() override;

    // Builds the menu, starts the timer, shows the icon and reads the statistics.
    void OnInitDialog();

    void createTrayMenu();
    // Sets the items' states; the tray host opens the menu itself.
    void showTrayMenu();
    bool onTrayCommand(int id);
    bool updateTrayIcon(IconMessage message);
    void removeTrayIcon();
    void reloadStats();
    void onTimer();
    void showAboutBox();
    void showStatusWindow();
    // "Hide Tray Icon": removes the icon and ends the program.
    void quit();

    const TrayStatus& status() const { return status_; }
    QString toolTip() const { return icon_.toolTip(); }
    bool isIconShown() const { return icon_.isVisible(); }
    bool isTimerActive() const { return timer_.isActive(); }
    bool isClosed() const { return closed_; }
    QMenu& menu() { return menu_; }
    QAction* action(int id) const;
    StatusDialog* statusWindow() const { return statusWindow_; }

signals:
    void statusWindowShown(QWidget* window);

protected:
    // How the statistics are read (the service's file).
    virtual StatsReadResult readStats(StatusRecord& record);

private:
    bool isStoreConfigured() const;
    TrayStatus currentStatus() const;
    void sendCommand(int32_t command);
    // A program that cannot be started is told in a box with the item's caption.
    void startProgram(const QString& name, int id);

    QIcon image_;
    QMenu menu_;
    QSystemTrayIcon icon_;
    StatusRecord record_;
    TrayStatus status_;
    bool statsDenied_ = false;
    int tick_ = 0;
    bool busy_ = false;
    // Held by the timer handler and the quit command; recursive, because a
    // quit may come from a nested event loop inside the handler.
    std::recursive_mutex mutex_;
    bool closed_ = false;
    QTimer timer_;
    QPointer<StatusDialog> statusWindow_;
};
