/*
 * Checks the arithmetic of ProgressTick and the life of the progress window it reports to. A tick
 * object adds up steps and passes the count, the total and a percent line through CSHProgressWnd
 * to the dialog the site made. Cancelling goes the other way: a cancel in the dialog reaches the
 * process-wide pause flag on a later tick. The window makes its dialog when it is constructed, so
 * a test must prepare the site before that.
 */
#include "foundation/state/EngineState.h"
#include "restore_browser/CSHProgressWnd.h"
#include "restore_browser/ProgressTick.h"
#include "tests/restore/RestoreTestSupport.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(ProgressTick, ThePartsExamples)
{
    ScriptedSite site;
    CSHProgressWnd window(&site);
    ASSERT_TRUE(window.created());
    RecordingProgressDialog& dialog = *site.lastProgress;

    // A total of 0 becomes 100, which avoids a division by zero, and the constructor already sends
    // the count and total to the dialog.
    ProgressTick zero(&window, 0);
    EXPECT_EQ(zero.total(), 100u);
    EXPECT_EQ(window.total, 100u);
    EXPECT_EQ(dialog.done, 0u);
    EXPECT_EQ(dialog.total, 100u);

    ProgressTick hundred(&window, 100);
    hundred.tick(60);
    EXPECT_EQ(dialog.lines[2], QStringLiteral("Progress:   60/100"));
    // 60 + 60 = 120 passes the total of 100, so the count wraps to 20.
    hundred.tick(60);
    EXPECT_EQ(hundred.done(), 20);
    EXPECT_EQ(dialog.lines[2], QStringLiteral("Progress:   20/100"));
    EXPECT_FALSE(dialog.compacted);
    EXPECT_EQ(dialog.done, 20u);
    // 20 + 80 is exactly 100. Only a count beyond the total wraps, so a finished bar stays full.
    hundred.tick(80);
    EXPECT_EQ(hundred.done(), 100) << "reaching the total exactly stays";

    ProgressTick large(&window, 2500000);
    // 1234567 of 2500000 is 49.38 percent, cut to 49 in the text, while the dialog gets the exact
    // numbers.
    large.tick(1234567);
    EXPECT_EQ(dialog.lines[2], QStringLiteral("Progress:   49/100"));
    EXPECT_EQ(dialog.done, 1234567u);
    EXPECT_EQ(dialog.total, 2500000u);

    // Only the low 32 bits of a total count; low bits of 0 mean 100.
    ProgressTick wide(&window, (int64_t{1} << 32) + 5);
    EXPECT_EQ(wide.total(), 5u);
    wide.reset(int64_t{1} << 32);
    EXPECT_EQ(wide.total(), 100u);
    // Four ticks were constructed and one was reset; each of these restarts the dialog's timer.
    EXPECT_GE(dialog.timerResets, 5);
}

TEST(ProgressTick, CancelInTheWindowPausesTheProcessCopyLoops)
{
    ScriptedSite site;
    CSHProgressWnd window(&site);
    ProgressTick tick(&window, 1000);
    // The flag belongs to the whole process, so it is cleared before the test and again at its
    // end; left set, it would block transfers in later tests.
    engineState().pause = false;
    tick.tick(10);
    EXPECT_FALSE(engineState().pause.load());
    site.lastProgress->cancelled = true;
    EXPECT_TRUE(tick.isCancelled());
    tick.tick(10);
    EXPECT_TRUE(engineState().pause.load());
    EXPECT_TRUE(isTransferBlocked());
    engineState().pause = false;
}

TEST(ProgressWindow, FlagsShowAndStop)
{
    ScriptedSite site;
    {
        CSHProgressWnd window(&site);
        window.SetCalculateTime(false);
        // The two time flags exclude each other: turning the calculation on must also remove the
        // flag that turning it off had set.
        window.SetCalculateTime(true);
        EXPECT_EQ(window.startFlags() & (PROGDLG_AUTOTIME | PROGDLG_NOTIME), PROGDLG_AUTOTIME);
        window.SetAllowMinimize(false);
        window.SetShowProgressBar(false);
        EXPECT_EQ(window.startFlags(), PROGDLG_AUTOTIME | PROGDLG_NOMINIMIZE | PROGDLG_NOPROGRESSBAR);
        window.SetAllowMinimize(true);
        window.SetShowProgressBar(true);
        EXPECT_EQ(window.startFlags(), PROGDLG_AUTOTIME);
        EXPECT_EQ(window.SetTitle(QStringLiteral("Restoring files from server")), S_OK);
        EXPECT_EQ(window.Show(site.ownerWindow()), S_OK);
        EXPECT_TRUE(window.started());
        EXPECT_EQ(site.lastProgress->startedWith, PROGDLG_AUTOTIME);
        EXPECT_EQ(site.lastProgress->title, QStringLiteral("Restoring files from server"));
    }
}

TEST(ProgressWindow, StopOnlyWhenStartedAndNothingWithoutAWindow)
{
    // Counts stop() calls in the site, because a dialog is gone with its window. The site must
    // therefore outlive every window made from it.
    struct CountingSite : ScriptedSite {
        std::unique_ptr<IProgressDialog> createProgressDialog() override
        {
            struct Dialog : RecordingProgressDialog {
                explicit Dialog(int* stops, HRESULT startResult) : stopCount(stops) { this->startResult = startResult; }
                HRESULT stop() override
                {
                    ++*stopCount;
                    return S_OK;
                }
                int* stopCount;
            };
            return std::make_unique<Dialog>(&stops, startResult);
        }
        int stops = 0;
        HRESULT startResult = S_OK;
    };
    CountingSite site;
    { CSHProgressWnd neverShown(&site); }
    EXPECT_EQ(site.stops, 0);
    {
        CSHProgressWnd shown(&site);
        shown.Show(0);
    }
    EXPECT_EQ(site.stops, 1);
    // Set before the next window is made, since the dialog copies the result when it is created.
    site.startResult = E_FAIL;
    {
        CSHProgressWnd failed(&site);
        EXPECT_EQ(failed.Show(0), E_FAIL);
        EXPECT_FALSE(failed.started());
    }
    // The start failed, so the destructor has nothing to stop and the count stays at 1.
    EXPECT_EQ(site.stops, 1);

    ScriptedSite none;
    none.canMakeProgress = false;
    CSHProgressWnd missing(&none);
    EXPECT_FALSE(missing.created());
    CSHProgressWnd noSite(nullptr);
    EXPECT_FALSE(noSite.created());
    ProgressTick tick(&missing, 10);
    tick.tick(5);  // nothing to show, nothing to crash
    EXPECT_FALSE(tick.isCancelled());
}
