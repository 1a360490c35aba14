/*
 * Checks how a message box turns its style bits into buttons, default and cancel ids, how keys and
 * clicks end it, and when a remembered answer replaces showing it. Tests of layout and keys build
 * a CMessageBoxDialog without a site and read view() or drive it directly. Tests that need an
 * answer from DoModal() pass a ScriptedSite, whose scripts receive the view and a controller and
 * act as the user. The TerminalSite test puts the same dialogs through a list of typed answers
 * instead, where one wrong answer affects each question after it.
 */
#include "restore_browser/CMessageBoxDialog.h"
#include "restore_browser/NseStrings.h"
#include "restore_browser/RestoreRun.h"
#include "restore_browser/host/TerminalSite.h"
#include "tests/restore/RestoreTestSupport.h"
#include "tests/support/TempMachineRoot.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

std::vector<int> commandIds(const MessageBoxView& view)
{
    std::vector<int> ids;
    for (const MessageBoxButton& button : view.buttons)
        ids.push_back(button.commandId);
    return ids;
}

// Builds a script that sets the check box first and clicks second: the click may end the box, so
// the tick has to be in place by then. Both values are captured by copy, so the script can be
// stored and run later.
ScriptedSite::Script clickOn(int commandId, bool checked = true)
{
    return [=](const MessageBoxView&, IMessageBoxController& controller) {
        controller.setChecked(checked);
        controller.click(commandId);
    };
}

// Yes and No with both "to all" buttons and no Cancel, so there is no button that Escape could
// stand for.
constexpr uint32_t kOverwriteStyle = MB_YESNO | MB_ICONQUESTION | MB_YES_TO_ALL | MB_NO_TO_ALL;

}  // namespace

TEST(MessageBoxDialog, ButtonsDefaultsAndCancelByType)
{
    // The button ids are in display order. A cancelId of -1 means that no button answers Escape or
    // the close box.
    struct Case {
        uint32_t style;
        std::vector<int> buttons;
        int defaultId;
        int cancelId;
    };
    // Each "to all" button comes right after the button it extends. A lone OK is its own cancel
    // button, and adding Help does not change that. Types 10 and 15 have no set of their own and
    // fall back to OK. The 0x100 steps move the default: 0x200 on Abort, Retry, Ignore picks index
    // 2, Ignore, while 0x500 would pick index 5 of two buttons and so leaves Yes.
    const Case cases[] = {
        {MB_OK, {IDOK}, IDOK, IDOK},
        {MB_OKCANCEL, {IDOK, IDCANCEL}, IDOK, IDCANCEL},
        {MB_ABORTRETRYIGNORE, {IDABORT, IDRETRY, IDIGNORE}, IDABORT, -1},
        {MB_YESNOCANCEL, {IDYES, IDNO, IDCANCEL}, IDYES, IDCANCEL},
        {MB_YESNOCANCEL | MB_YES_TO_ALL | MB_NO_TO_ALL, {IDYES, IDYESTOALL, IDNO, IDNOTOALL, IDCANCEL}, IDYES, IDCANCEL},
        {MB_YESNO, {IDYES, IDNO}, IDYES, -1},
        {kOverwriteStyle, {IDYES, IDYESTOALL, IDNO, IDNOTOALL}, IDYES, -1},
        {MB_YESNO | MB_NO_TO_ALL, {IDYES, IDNO, IDNOTOALL}, IDYES, -1},
        {MB_RETRYCANCEL, {IDRETRY, IDCANCEL}, IDRETRY, IDCANCEL},
        {MB_CANCELTRYCONTINUE, {IDCANCEL, IDTRYAGAIN, IDCONTINUE}, IDCANCEL, IDCANCEL},
        {7, {IDCONTINUE, IDABORT}, IDCONTINUE, -1},
        {8, {IDSKIP, IDSKIPALL, IDCANCEL}, IDSKIP, IDCANCEL},
        {9, {IDIGNORE, IDIGNOREALL, IDCANCEL}, IDIGNORE, IDCANCEL},
        {10, {IDOK}, IDOK, IDOK},
        {15, {IDOK}, IDOK, IDOK},
        {MB_OK | MB_HELP, {IDOK, IDHELP}, IDOK, IDOK},
        {MB_ABORTRETRYIGNORE | 0x200, {IDABORT, IDRETRY, IDIGNORE}, IDIGNORE, -1},
        {MB_YESNO | 0x100, {IDYES, IDNO}, IDNO, -1},
        {MB_YESNO | 0x500, {IDYES, IDNO}, IDYES, -1},  // no sixth button: the default stays
    };
    for (const Case& c : cases) {
        // view() works without a site, because nothing is shown. The empty title makes the view
        // fall back to the program's name, checked below for every style.
        const CMessageBoxDialog dialog(nullptr, 0, QStringLiteral("text"), QString(), c.style);
        const MessageBoxView view = dialog.view();
        EXPECT_EQ(commandIds(view), c.buttons) << std::hex << c.style;
        EXPECT_EQ(view.defaultCommandId, c.defaultId) << std::hex << c.style;
        EXPECT_EQ(view.cancelCommandId, c.cancelId) << std::hex << c.style;
        EXPECT_EQ(view.title, QStringLiteral("MorluxNSE"));
    }
    // Here a title is given and must replace the fallback. The access keys Y, A, N and L all
    // differ, which is why "No to all" marks its first l instead of the a.
    const MessageBoxView overwrite =
        CMessageBoxDialog(nullptr, 0, QString(), nseString(IDS_RESTORE_FILES), kOverwriteStyle).view();
    QStringList captions;
    for (const MessageBoxButton& button : overwrite.buttons)
        captions << button.caption;
    EXPECT_EQ(captions, (QStringList{"&Yes", "Yes to &all", "&No", "No to a&ll"}));
    EXPECT_EQ(overwrite.iconBits, MB_ICONQUESTION);
    EXPECT_EQ(overwrite.title, QStringLiteral("Restore Files"));
    // Without a remember bit in the style there is no check box text.
    EXPECT_TRUE(overwrite.checkBoxText.isEmpty());
}

TEST(MessageBoxDialog, KeysEscapeCloseAndHelp)
{
    CMessageBoxDialog overwrite(nullptr, 0, QStringLiteral("x"), QString(), kOverwriteStyle);
    overwrite.pressEscape();
    overwrite.closeWindow();
    EXPECT_FALSE(overwrite.isEnded()) << "no cancel button: Escape and the close box do nothing";
    // pressEnter() takes the id of the focused button, which wins over the default: the answer is
    // No to all although Yes is the default here.
    overwrite.pressEnter(IDNOTOALL);
    EXPECT_TRUE(overwrite.isEnded());
    EXPECT_EQ(overwrite.result(), IDNOTOALL);

    // With -1 no button has the focus, so Enter falls back to the default, Yes.
    CMessageBoxDialog focusElsewhere(nullptr, 0, QStringLiteral("x"), QString(), MB_YESNO);
    focusElsewhere.pressEnter(-1);
    EXPECT_EQ(focusElsewhere.result(), IDYES);

    CMessageBoxDialog cancellable(nullptr, 0, QStringLiteral("x"), QString(), MB_YESNOCANCEL);
    cancellable.closeWindow();
    EXPECT_EQ(cancellable.result(), IDCANCEL);

    CMessageBoxDialog help(nullptr, 0, QStringLiteral("x"), QString(), MB_OK | MB_HELP, 77);
    // Help is the one button that leaves the box open: it only records the request, and OK can
    // still end the box afterwards. The last constructor argument, 77, reaches the view as the
    // help id.
    help.click(IDHELP);
    EXPECT_TRUE(help.helpRequested());
    EXPECT_FALSE(help.isEnded());
    EXPECT_EQ(help.view().helpId, 77);
    help.click(IDOK);
    EXPECT_EQ(help.result(), IDOK);
}

TEST(MessageBoxDialog, StyleBitsReachTheView)
{
    const MessageBoxView view =
        CMessageBoxDialog(nullptr, 0, QStringLiteral("x"), QStringLiteral("t"),
                          MB_OK | MB_ICONERROR | MB_RIGHT | MB_TOPMOST | MB_RIGHT_ALIGN | MB_NO_SOUND | MB_SYSTEMMODAL)
            .view();
    EXPECT_EQ(view.iconBits, MB_ICONERROR);
    EXPECT_TRUE(view.textRightAligned);
    EXPECT_TRUE(view.topmost);
    EXPECT_TRUE(view.buttonsRightAligned);
    EXPECT_FALSE(view.beep);
    EXPECT_TRUE(view.systemModal);
    // 0x50 lies in the icon bits but is none of the known icons, so the view gets no icon instead
    // of the raw value.
    EXPECT_EQ(CMessageBoxDialog(nullptr, 0, "x", "t", 0x50).view().iconBits, 0u);
}

TEST(MessageBoxDialog, RememberedAnswers)
{
    TempMachineRoot root;
    TempUserConfig config;
    const QString text = QStringLiteral("File /data/a.txt already exists");
    const uint32_t style = MB_YESNO | MB_DONT_DISPLAY_AGAIN;

    ScriptedSite site;
    // The scripts answer the boxes in order: No with the check box cleared, then Yes with it
    // ticked.
    site.scripts = {clickOn(IDNO, false), clickOn(IDYES, true)};
    CMessageBoxDialog unchecked(&site, 0, text, QString(), style);
    EXPECT_EQ(unchecked.view().checkBoxText, nseString(IDS_DONT_DISPLAY_AGAIN));
    // The check box starts ticked, so the first script has to clear it to keep its answer from
    // being remembered.
    EXPECT_TRUE(unchecked.view().checkBoxChecked);
    EXPECT_EQ(unchecked.DoModal(), IDNO);
    // The text is the same as before, yet the box is shown a second time, because the No was given
    // unticked.
    CMessageBoxDialog checked(&site, 0, text, QString(), style);
    EXPECT_EQ(checked.DoModal(), IDYES);
    EXPECT_EQ(site.boxesShown, 2);

    // No script is left for this box, so the Yes can only come from the stored answer.
    CMessageBoxDialog again(&site, 0, text, QString(), style);
    EXPECT_EQ(again.DoModal(), IDYES);
    EXPECT_EQ(site.boxesShown, 2) << "the remembered answer shows nothing";

    // Without the remember bit the box is always shown.
    site.scripts = {clickOn(IDNO)};
    // A Yes is stored for this very text, but the style does not ask for remembering, so the box
    // is shown and the new No counts.
    EXPECT_EQ(CMessageBoxDialog(&site, 0, text, QString(), MB_YESNO).DoModal(), IDNO);
    EXPECT_EQ(site.boxesShown, 3);

    // The same message id shares one answer whatever the text.
    site.scripts = {clickOn(IDCANCEL)};
    // Only one script is supplied for two boxes. The second is answered from the entry for id
    // 4242, so the count rises by one, from 3 to 4. Cancel is remembered like the other answers.
    EXPECT_EQ(CMessageBoxDialog(&site, 0, "first", QString(), MB_OKCANCEL | MB_DONT_ASK_AGAIN, 4242).DoModal(),
              IDCANCEL);
    EXPECT_EQ(CMessageBoxDialog(&site, 0, "second", QString(), MB_OKCANCEL | MB_DONT_ASK_AGAIN, 4242).DoModal(),
              IDCANCEL);
    EXPECT_EQ(site.boxesShown, 4);
}

TEST(MessageBoxDialog, KeyFromTextOrMessageId)
{
    // Sum of position x code: 'a' at 0, 'b' at 1, 'c' at 2.
    EXPECT_EQ(CMessageBoxDialog(nullptr, 0, "abc", QString(), MB_OK).key(), QString::number(98 + 2 * 99));
    // A message id replaces the text sum, which would be 98 + 198 = 296 for this text.
    EXPECT_EQ(CMessageBoxDialog(nullptr, 0, "abc", QString(), MB_OK, 1010).key(), QStringLiteral("1010"));
    EXPECT_EQ(CMessageBoxDialog(nullptr, 0, QString(), QString(), MB_OK).key(), QStringLiteral("0"));
}

TEST(MessageBoxDialog, WithoutAHostNothingIsAnswered)
{
    // The result is -1 and not the default Yes, so a caller can tell "nobody was asked" from a
    // real answer.
    EXPECT_EQ(CMessageBoxDialog(nullptr, 0, "x", QString(), MB_YESNO).DoModal(), -1);
    ScriptedSite silent;  // shows the box but the user does nothing
    EXPECT_EQ(showMessage(&silent, nseString(IDS_ADMIN_REQUIRED), QString(), MB_OK | MB_ICONERROR), -1);
    EXPECT_EQ(silent.lastView.text, QStringLiteral("Administrator privilege  is required for the operation."));
}

// The command-line host answers the questions from its --answer list in
// turn. An answer a question has no button for is a usage error, and from
// then on no default speaks for the user: the overwrite question has no
// cancel button, and its default would replace the file.
TEST(TerminalSite, AnAnswerWithoutItsButtonChoosesNothing)
{
    struct Case {
        const char* what;
        uint32_t style;
        QStringList answers;
        std::vector<int> results;  // of the questions in turn
        bool usageError;
    };
    // In the third case "Maybe" matches no button and the result is -1; the valid "Yes" after it
    // is not used either, so the second question also gives -1. In the fourth the style has a
    // Cancel button, and both questions give that instead.
    const Case cases[] = {
        {"buttons named in any case", kOverwriteStyle, {"no to all", "YES"}, {IDNOTOALL, IDYES}, false},
        {"no answer left: the default", kOverwriteStyle, {}, {IDYES}, false},
        {"no such button and no cancel button", kOverwriteStyle, {"Maybe", "Yes"}, {-1, -1}, true},
        {"no such button, then a cancel button", MB_YESNOCANCEL, {"Maybe", "Yes"}, {IDCANCEL, IDCANCEL}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One site serves all questions of a case, because the place in the answer list and the
        // usage error carry over from one question to the next.
        TerminalSite site(c.answers);
        std::vector<int> results;
        // The number of expected results sets how many questions are asked, so the case with no
        // answers still asks one.
        for (size_t i = 0; i < c.results.size(); ++i)
            results.push_back(CMessageBoxDialog(&site, 0, QStringLiteral("File exists"), QString(), c.style).DoModal());
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(site.hadUnknownAnswer(), c.usageError);
    }
    EXPECT_TRUE(TerminalSite::wasInterrupted()) << "a usage error cancels the running operation";

    TempMachineRoot root;
    TempUserConfig config;
    TerminalSite site({QStringLiteral("Maybe")});
    RestoreContext context(&site);
    // True is the result that leaves the existing file alone. The same wrong answer is followed
    // here through the restore's own overwrite question.
    EXPECT_TRUE(context.askOverwrite(QStringLiteral("/data/top.txt"), true)) << "the file would be replaced";
}
