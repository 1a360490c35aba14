// The desktop views of the module's message box and progress window: the
// message-box model decides the buttons, the default, the check box and
// what Enter, Escape and the close button do; the window only shows it and
// reports. The progress window follows its handle from any thread.

#include "restore_browser/CMessageBoxDialog.h"
#include "restore_browser/desktop/MessageBoxWindow.h"
#include "restore_browser/desktop/ProgressWindow.h"
#include "tests/browser/BrowserTestSupport.h"
#include "tests/restore/HostProcess.h"
#include "tray/TrayIconImage.h"
#include "tests/support/WaitUntil.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <functional>

using namespace platform;

namespace {

// The captions come in the order of the object tree, not by position on the screen, so the
// expected lists below depend on that order.
QStringList captionsOf(const MessageBoxWindow& box)
{
    QStringList captions;
    for (QPushButton* button : box.findChildren<QPushButton*>())
        captions << button->text();
    return captions;
}

TEST(MessageBoxWindowTest, KeysAndTheCloseButtonGoThroughTheModel)
{
    TempUserConfig user;
    using Act = std::function<void(MessageBoxWindow&)>;
    const Act escape = [](MessageBoxWindow& box) { QTest::keyClick(&box, Qt::Key_Escape); };
    const Act close = [](MessageBoxWindow& box) { box.close(); };
    struct Case {
        const char* name;
        uint32_t style;
        QStringList captions;
        int defaultId;
        Act act;
        int result;  // -1: still open
    };
    // Each case names the default button as well as the outcome. With 0x100 added to the style the
    // default is expected to be IDNO, while the yes/no cases without it expect IDYES.
    const Case cases[] = {
        {"yes/no with both extras: Escape does nothing", MB_YESNO | MB_YES_TO_ALL | MB_NO_TO_ALL,
         {"&Yes", "Yes to &all", "&No", "No to a&ll"}, IDYES, escape, -1},
        {"yes/no: the close button does nothing", MB_YESNO, {"&Yes", "&No"}, IDYES, close, -1},
        {"yes/no: Enter picks the focused button", MB_YESNO | MB_NO_TO_ALL, {"&Yes", "&No", "No to a&ll"}, IDYES,
         [](MessageBoxWindow& box) {
             // The focus leaves the default button first; otherwise Return could not show whether
             // the focused button or the default one was taken.
             box.button(IDNOTOALL)->setFocus();
             QTest::keyClick(box.button(IDNOTOALL), Qt::Key_Return);
         },
         IDNOTOALL},
        {"ok/cancel: Escape is Cancel", MB_OKCANCEL, {"&Ok", "&Cancel"}, IDOK, escape, IDCANCEL},
        {"ok/cancel: the close button is Cancel", MB_OKCANCEL, {"&Ok", "&Cancel"}, IDOK, close, IDCANCEL},
        {"yes/no/cancel: Enter takes the default", MB_YESNOCANCEL | 0x100, {"&Yes", "&No", "&Cancel"}, IDNO,
         [](MessageBoxWindow& box) { QTest::keyClick(&box, Qt::Key_Enter); }, IDNO},
        {"abort/retry/ignore: no way out but a button", MB_ABORTRETRYIGNORE, {"&Abort", "&Retry", "&Ignore"}, IDABORT,
         close, -1},
        {"a type above 9 is one OK", 12, {"&Ok"}, IDOK, escape, IDOK},
        {"help keeps the box open", MB_OK | MB_HELP, {"&Ok", "&Help"}, IDOK,
         [](MessageBoxWindow& box) { box.button(IDHELP)->click(); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMessageBoxDialog model(nullptr, 0, QStringLiteral("Text of %1").arg(c.name), QStringLiteral("Title"), c.style);
        // The window is built straight over the model's view, without DoModal(), so no nested
        // event loop holds the test. Declared after the model it refers to, it is also destroyed
        // first.
        MessageBoxWindow box(model.view(), model, nullptr);
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        EXPECT_EQ(captionsOf(box), c.captions);
        ASSERT_NE(box.button(c.defaultId), nullptr);
        EXPECT_TRUE(box.button(c.defaultId)->isDefault());
        // A cancel id of -1 means that nothing counts as Cancel, and the title bar must then offer
        // no close button either.
        const bool cancellable = model.view().cancelCommandId != -1;
        EXPECT_EQ(bool(box.windowFlags() & Qt::WindowCloseButtonHint), cancellable);
        c.act(box);
        // result() is read only once the model has ended. Closing the plain yes/no box leaves
        // isEnded() false, which gives the -1 of its case, and the next line then expects the box
        // to be visible still.
        EXPECT_EQ(model.isEnded() ? model.result() : -1, c.result);
        EXPECT_EQ(box.isVisible(), c.result == -1);
        box.hide();
    }
}

TEST(MessageBoxWindowTest, CheckBoxAnswerIsRememberedOnlyWhenChecked)
{
    TempUserConfig user;
    const QString text = QStringLiteral("Replace the older copy?");
    // The unchecked turn has to come first. Both turns use the same text and the same user
    // configuration, so an IDNO remembered by the checked turn could still answer the box that the
    // unchecked turn expects to be shown.
    for (const bool keepChecked : {false, true}) {
        SCOPED_TRACE(keepChecked);
        CMessageBoxDialog model(nullptr, 0, text, QString(), MB_YESNO | MB_ICONQUESTION | MB_DONT_DISPLAY_AGAIN);
        MessageBoxWindow box(model.view(), model, nullptr);
        box.show();
        ASSERT_NE(box.checkBox(), nullptr);
        EXPECT_EQ(box.checkBox()->text(), "Don't display this &message again.");
        EXPECT_TRUE(box.checkBox()->isChecked());
        // The check box starts out checked, so a single click clears it.
        if (!keepChecked)
            box.checkBox()->click();
        box.button(IDNO)->click();
        EXPECT_EQ(model.result(), IDNO);
        // The next box of the same text: shown again, or answered at once.
        ScriptedSite site;
        CMessageBoxDialog again(&site, 0, text, QString(), MB_YESNO | MB_ICONQUESTION | MB_DONT_DISPLAY_AGAIN);
        // The site has no answer scripted. Unchecked, the box reaches it and -1 comes back with
        // one box counted; checked, the remembered IDNO comes back and the site is never asked.
        EXPECT_EQ(again.DoModal(), keepChecked ? IDNO : -1);
        EXPECT_EQ(site.boxesShown, keepChecked ? 0 : 1);
    }
}

TEST(MessageBoxWindowTest, TextAndButtonsAlignAsTheStyleSays)
{
    CMessageBoxDialog model(nullptr, 0, QStringLiteral("Right"), QString(), MB_OK | MB_RIGHT | MB_RIGHT_ALIGN | MB_TOPMOST);
    MessageBoxWindow box(model.view(), model, nullptr);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    EXPECT_TRUE(box.findChild<QLabel*>("messageText")->alignment() & Qt::AlignRight);
    EXPECT_TRUE(box.windowFlags() & Qt::WindowStaysOnTopHint);
    // Against the right margin: the button ends where the text ends.
    const QRect button = box.button(IDOK)->geometry();
    // A loose test that needs no exact margin: in a box 400 wide the button has to start beyond
    // 200.
    EXPECT_GT(button.left(), box.width() / 2);
    EXPECT_EQ(box.windowTitle(), CMessageBoxDialog::kApplicationName) << "an empty title is the program's name";
}

// The module drives its window from the thread that runs its command; the
// window follows on the user-interface thread and its Cancel reaches back.
TEST(ProgressWindowTest, FollowsItsHandleFromAnotherThreadAndCancels)
{
    QWidget owner;
    ProgressHandle handle(&owner);
    bool stop = false;
    bool sawCancel = false;
    QThread* worker = QThread::create([&] {
        handle.setTitle("Restoring files from server");
        handle.setCancelMessage("File restore aborted on user request");
        handle.start(0, PROGDLG_NOMINIMIZE);
        handle.setLine(1, "Restoring:report.txt", false);
        handle.setLine(3, "File(s) Restored:1/4", false);
        handle.setProgress64(250, 1000);
        while (!stop) {
            if (handle.hasUserCancelled())
                sawCancel = true;
            QThread::msleep(5);
        }
        handle.stop();
    });
    worker->start();
    ProgressWindow* window = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        window = browsertest::shown<ProgressWindow>();
        return window && window->percent() == 25 && !window->lineText(3).isEmpty();
    }, testsupport::kEventLimitMs));
    EXPECT_EQ(window->windowTitle(), "Restoring files from server");
    EXPECT_EQ(window->lineText(1), "Restoring:report.txt");
    EXPECT_EQ(window->lineText(3), "File(s) Restored:1/4");
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(window->findChild<QProgressBar*>()->isVisible());

    // The close button is a Cancel too; the window stays until its run ends.
    window->close();
    EXPECT_TRUE(window->isVisible());
    // The worker asks hasUserCancelled() about every 5 ms, so the cancel is seen a little after
    // close() returns.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sawCancel; }, testsupport::kEventLimitMs));
    EXPECT_EQ(window->lineText(1), "File restore aborted on user request");
    EXPECT_FALSE(window->cancelButton()->isEnabled());
    stop = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return worker->isFinished(); }, testsupport::kEventLimitMs));
    // Destroying a QThread that is still running ends the program, hence the wait for its finish
    // just before.
    delete worker;
    // stop() was called on the worker's thread, so the window may go only after that thread has
    // finished.
    EXPECT_TRUE(QTest::qWaitFor([&] { return browsertest::shown<ProgressWindow>() == nullptr; }, testsupport::kEventLimitMs));
}

TEST(ProgressWindowTest, FlagsChooseTheBarAndTheTimeLeft)
{
    for (const uint32_t flags : {uint32_t(PROGDLG_NOPROGRESSBAR), uint32_t(PROGDLG_AUTOTIME)}) {
        SCOPED_TRACE(flags);
        ProgressHandle handle(nullptr);
        ASSERT_EQ(handle.start(0, flags), S_OK);
        // Here start() runs on the user-interface thread itself, so the window is expected at
        // once, without a wait.
        ProgressWindow* window = browsertest::shown<ProgressWindow>();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->findChild<QProgressBar*>()->isVisible(), !(flags & PROGDLG_NOPROGRESSBAR));
        bool timeShown = false;
        for (QLabel* label : window->findChildren<QLabel*>())
            timeShown = timeShown || (label->isVisible() && label->text().contains("time left"));
        // The two turns are opposites: without a progress bar there is no time left either, and
        // with PROGDLG_AUTOTIME both the bar and the time are visible.
        EXPECT_EQ(timeShown, bool(flags & PROGDLG_AUTOTIME));
        handle.stop();
        // Handles what the closing left in the event queue, so that the next turn's shown() does
        // not find this turn's window.
        QCoreApplication::processEvents();
    }
}

// With nothing registered, the window and the command-line host both say
// which command registers the restore browser.
TEST(NothingRegistered, TheWindowAndTheHostNameTheCommandThatRegistersTheBrowser)
{
    TempMachineRoot root;
    BrowserWindow window;
    EXPECT_FALSE(window.open());
    EXPECT_TRUE(window.error().startsWith("No restore browser is registered.\n")) << window.error().toStdString();
    EXPECT_TRUE(window.error().contains("as root: MorluxNSEHost register")) << window.error().toStdString();

    const HostRun listed = runHost({"list"});
    // The host has to fail with its exit code too, so that a script can tell this from an empty
    // listing.
    EXPECT_EQ(listed.exitCode, 1) << listed.errors.toStdString();
    EXPECT_TRUE(listed.errors.contains("no registered folder at all\n")) << listed.errors.toStdString();
    EXPECT_TRUE(listed.errors.contains("as root: MorluxNSEHost register")) << listed.errors.toStdString();
}

TEST(BrowserWindowLook, TheWindowHasTheProductsIcon)
{
    TempMachineRoot root;
    BrowserWindow window;
    // QIcon has no comparison, so both icons are drawn at 32 pixels and the images compared.
    EXPECT_EQ(window.windowIcon().pixmap(32).toImage(), trayIconImage().pixmap(32).toImage());
}

}  // namespace
