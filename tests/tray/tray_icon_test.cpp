// The tray's icon, menu, timer and status window in the test process (the
// offscreen platform), over a machine root of the test's own.

#include "service/ServiceRegistration.h"
#include "tests/tray/TrayTestSupport.h"
#include "tray/CMorluxTrayDlg.h"
#include "tray/StatusDialog.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace traytest;

namespace {

// A tray whose statistics reading can run extra work inside the timer handler.
class HookedTray : public CMorluxTrayDlg {
public:
    std::function<void()> duringRead;

protected:
    StatsReadResult readStats(StatusRecord& record) override
    {
        if (duringRead)
            duringRead();
        return CMorluxTrayDlg::readStats(record);
    }
};

QString labelText(QWidget* window, const char* name)
{
    auto* label = window->findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("<none>");
}

}  // namespace

TEST(TrayIcon, MenuHasThePartsItemsInOrder)
{
    TrayMachine machine;
    CMorluxTrayDlg tray;
    tray.OnInitDialog();
    QStringList seen;
    for (QAction* action : tray.menu().actions())
        seen << (action->isSeparator() ? QStringLiteral("-") : QString::number(action->data().toInt()) + ' ' + action->text());
    EXPECT_EQ(seen.join('|').toStdString(),
              "424 Tarvik Settings|423 Folders and Options|-|425 Pause Data Transfer|427 Resume Data Transfer|"
              "428 Fast Transfer Mode|429 Slow Transfer Mode|426 Tarvik Status|422 About Tarvik|421 Hide Tray Icon");
    EXPECT_TRUE(tray.isIconShown());
    EXPECT_TRUE(tray.isTimerActive());
    EXPECT_FALSE(tray.onTrayCommand(420));
}

TEST(TrayIcon, ItemStatesFollowRightsPauseAndSlowMode)
{
    struct Row {
        TrayMenuState state;
        const char* enabled;  // ids enabled among 424 423 425 427 428 429 426 422 421
    };
    const Row rows[] = {
        {{true, false, false}, "424 423 425 429 426 422 421"},
        {{true, true, false}, "424 423 427 429 426 422 421"},
        {{true, false, true}, "424 423 425 428 426 422 421"},
        {{true, true, true}, "424 423 427 428 426 422 421"},
        {{false, false, false}, "426 422 421"},
        {{false, true, true}, "426 422 421"},
    };
    for (const Row& row : rows) {
        QStringList enabled;
        for (const TrayMenuItem& item : kTrayMenu)
            if (item.id != 0 && isTrayItemEnabled(item.id, row.state))
                enabled << QString::number(item.id);
        EXPECT_EQ(enabled.join(' ').toStdString(), row.enabled)
            << row.state.administrator << row.state.paused << row.state.slow;
    }

    // The real menu reads the settings each time it opens (the test runs as root).
    TrayMachine machine;
    CMorluxTrayDlg tray;
    tray.OnInitDialog();
    TrayMachine::setDword("PAUSE", 1);
    TrayMachine::setDword("SLOW_MODE", 1);
    emit tray.menu().aboutToShow();
    EXPECT_FALSE(tray.action(CmdPause)->isEnabled());
    EXPECT_TRUE(tray.action(CmdResume)->isEnabled());
    EXPECT_TRUE(tray.action(CmdFastMode)->isEnabled());
    EXPECT_FALSE(tray.action(CmdSlowMode)->isEnabled());
    TrayMachine::setDword("PAUSE", 0);
    emit tray.menu().aboutToShow();
    EXPECT_TRUE(tray.action(CmdPause)->isEnabled());
    EXPECT_FALSE(tray.action(CmdResume)->isEnabled());
}

// A quit that comes while the timer handler runs: the icon goes, the timer is
// stopped first, and the rest of the handler cannot show the icon again.
TEST(TrayIcon, QuitDuringTheTimerHandlerLeavesNoIcon)
{
    TrayMachine machine;
    TrayMachine::writeStats(StatusRecord());
    HookedTray tray;
    tray.OnInitDialog();
    ASSERT_TRUE(tray.isIconShown());
    tray.duringRead = [&tray] { tray.onTrayCommand(CmdHideTrayIcon); };
    tray.onTimer();  // tick 0 reads the statistics
    EXPECT_TRUE(tray.isClosed());
    EXPECT_FALSE(tray.isTimerActive());
    EXPECT_FALSE(tray.isIconShown()) << "the handler showed the removed icon again";
    EXPECT_TRUE(tray.menu().actions().isEmpty());

    tray.duringRead = nullptr;
    for (int i = 0; i < 12; ++i)
        tray.onTimer();
    tray.reloadStats();
    EXPECT_FALSE(tray.isIconShown());
}

TEST(TrayIcon, LosingTheStoreIdKeyEndsTheTrayAtTheNextTick)
{
    TrayMachine machine;
    CMorluxTrayDlg tray;
    tray.OnInitDialog();
    tray.onTimer();
    ASSERT_TRUE(tray.isIconShown());
    TrayMachine::removeStoreIdKey();
    tray.onTimer();
    EXPECT_TRUE(tray.isClosed());
    EXPECT_FALSE(tray.isIconShown());
    EXPECT_FALSE(tray.isTimerActive());
}

TEST(TrayIcon, TooltipAndStatusWindowShowTheStatistics)
{
    TrayMachine machine;
    StatusRecord record;
    record.filesProtected = 42;
    record.bytesStored = 1048576;
    record.bytesProtected = 3 * 1048576 + 5;
    record.lastProtected = "2026-12-17 03:22:31";
    TrayMachine::writeStats(record);
    CMorluxTrayDlg tray;
    tray.OnInitDialog();
    EXPECT_EQ(tray.toolTip().toStdString(), "Tarvik Online Backup\nLast Protected:2026-12-17 03:22:31");

    tray.onTrayCommand(CmdStatus);
    StatusDialog* window = tray.statusWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle().toStdString(), "Tarvik Status");
    EXPECT_EQ(labelText(window, "files").toStdString(), "42");
    EXPECT_EQ(labelText(window, "stored").toStdString(), "1 MB");
    EXPECT_EQ(labelText(window, "size").toStdString(), "3 MB");
    EXPECT_EQ(labelText(window, "heading").toStdString(), "Last Protected:");
    EXPECT_EQ(labelText(window, "status").toStdString(), "2026-12-17 03:22:31");

    // Opening it again shows the same one window.
    tray.onTrayCommand(CmdStatus);
    EXPECT_EQ(tray.statusWindow(), window);
    const QWidgetList windows = QApplication::topLevelWidgets();
    EXPECT_EQ(std::count_if(windows.begin(), windows.end(),
                            [](QWidget* w) { return w->objectName() == "StatusDialog" && w->isVisible(); }),
              1);
    window->accept();  // deletes itself; the tray may open it again
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(tray.statusWindow(), nullptr);
    tray.onTrayCommand(CmdStatus);
    EXPECT_NE(tray.statusWindow(), nullptr);
}

TEST(TrayIcon, AStatusWindowWaitsForAFileThatIsNotThereYet)
{
    TrayMachine machine;
    StatusDialog window;
    for (const char* name : {"files", "stored", "size", "status"})
        EXPECT_EQ(labelText(&window, name).toStdString(), "Waiting for data") << name;
}

// Without a running service the tray says so and how to start it, in the
// tooltip and in the status window, instead of waiting for data for ever.
TEST(TrayIcon, WithoutARunningServiceTheTraySaysSoAndHowToStartIt)
{
    TrayMachine machine;
    machine.stopService();
    writeServiceRegistration({ServiceManagerKind::Systemd, {"/usr/bin/MorluxSvc"}, true});
    CMorluxTrayDlg tray;
    tray.OnInitDialog();
    EXPECT_EQ(tray.toolTip().toStdString(),
              "Tarvik Online Backup\nThe Tarvik service is not running\nStart it with: sudo systemctl start tarvik");
    EXPECT_EQ(tray.status().code, StatusServiceStopped);
    tray.onTrayCommand(CmdStatus);
    StatusDialog* window = tray.statusWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(labelText(window, "heading").toStdString(), "Current Status:");
    EXPECT_EQ(labelText(window, "status").toStdString(),
              "The Tarvik service is not running\nStart it with: sudo systemctl start tarvik");

    // Once the service runs (and has written its file) the Part's texts come back.
    machine.service.listen(commandPipePath().toStdString(), 0660, std::nullopt);
    StatusRecord record;
    record.lastProtected = "2026-12-17 03:22:31";
    TrayMachine::writeStats(record);
    tray.reloadStats();
    EXPECT_EQ(tray.toolTip().toStdString(), "Tarvik Online Backup\nLast Protected:2026-12-17 03:22:31");
    window->loadStatusWindow();
    EXPECT_EQ(labelText(window, "status").toStdString(), "2026-12-17 03:22:31");
}
