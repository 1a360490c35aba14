/*
 * Tests the main loop of the backup engine without waiting for real time. runTicks replaces the
 * engine's ticker and pass runner with lambdas, so a simulated tick count decides when the
 * process-wide pause and stop flags change, and records which passes ran. The tests then compare
 * those ticks and numbers, and check the pool drain and the log.
 */
#include "foundation/ServiceLog.h"
#include "foundation/state/EngineState.h"
#include "service/BackupEngine.h"
#include "tests/support/TempMachineRoot.h"

#include <QRunnable>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Drives the loop tick by tick: the script decides pause and stop per tick.
struct LoopRun {
    std::vector<int64_t> passTicks;    // the tick at which each pass ran
    std::vector<int64_t> passNumbers;  // the numbers the passes got
};

// Tick 0 is the time before the first ticker call, so its pause flag is set here by hand and later
// ones in the ticker.
LoopRun runTicks(int64_t stopAtTick, const std::set<int64_t>& pausedTicks,
                 const std::function<void(int64_t)>& passBody = {})
{
    EngineState& state = engineState();
    state.stop = false;
    state.pause = pausedTicks.count(0) > 0;
    LoopRun run;
    int64_t tick = 0;
    BackupEngine engine;
    engine.setTicker([&] {
        ++tick;
        state.pause = pausedTicks.count(tick) > 0;
        if (tick >= stopAtTick)
            state.stop = true;
    });
    engine.setPassRunner([&](int64_t number) {
        // Recorded before the body runs, so a pass that throws still counts.
        run.passTicks.push_back(tick);
        run.passNumbers.push_back(number);
        if (passBody)
            passBody(number);
    });
    engine.runEngine();
    // The flags are process-wide; left set, they would pause or stop the next test's engine.
    state.stop = false;
    state.pause = false;
    return run;
}

}  // namespace

TEST(EngineLoop, PassesRunAtTheFirstTickAndEveryFifteenth)
{
    TempMachineRoot root;
    const LoopRun run = runTicks(46, {});
    EXPECT_EQ(run.passTicks, (std::vector<int64_t>{0, 15, 30, 45}));
    EXPECT_EQ(run.passNumbers, (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST(EngineLoop, PausedSlotIsSkippedUntilTheNextMultipleOfFifteen)
{
    TempMachineRoot root;
    std::set<int64_t> pausedFromStart;
    // The pause ends at tick 6, but the missed slot is not made up: the first pass waits for 15.
    for (int64_t t = 0; t <= 5; ++t)
        pausedFromStart.insert(t);
    EXPECT_EQ(runTicks(31, pausedFromStart).passTicks, (std::vector<int64_t>{15, 30}));

    const LoopRun run = runTicks(46, {15});
    EXPECT_EQ(run.passTicks, (std::vector<int64_t>{0, 30, 45}));
    EXPECT_EQ(run.passNumbers, (std::vector<int64_t>{1, 2, 3}));
}

TEST(EngineLoop, StopDuringAPassEndsTheLoopAfterThePoolDrains)
{
    TempMachineRoot root;
    std::atomic<bool> jobFinished{false};
    struct SlowJob : QRunnable {
        std::atomic<bool>* done;
        void run() override
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            *done = true;
        }
    };
    // Tick 1000 is far off, so the stop comes from inside the first pass.
    const LoopRun run = runTicks(1000, {}, [&](int64_t) {
        auto* job = new SlowJob;  // the pool owns and deletes it
        job->done = &jobFinished;
        QThreadPool::globalInstance()->start(job);
        engineState().stop = true;
    });
    EXPECT_EQ(run.passTicks, (std::vector<int64_t>{0}));
    // The job sleeps 300 ms, so the flag is set here only if runEngine waited for the pool.
    EXPECT_TRUE(jobFinished);
}

namespace {

// Runs two passes, the first throwing, and exits 0 when the log shows it.
[[noreturn]] void runThrowingPassAndCheckLog()
{
    TempMachineRoot root;
    ServiceLog::instance("loop.log");
    // Stopping at 16 leaves room for the slot at 15, which shows that the loop outlived the
    // exception.
    const LoopRun run = runTicks(16, {}, [](int64_t number) {
        if (number == 1)
            throw std::runtime_error("boom");
    });
    const QByteArray log = readFileBytes(root.path("/var/lib/Morlux/Tarvik/logs/loop.log"));
    const bool ok = run.passTicks == std::vector<int64_t>{0, 15} && log.contains(" Engine starting...\r\n\r\n") &&
                    log.contains(" Exception in main backup loop\r\n\r\n") &&
                    log.endsWith(" Engine Exiting.....\r\n\r\n");
    std::fprintf(stderr, "%s", ok ? "log as expected" : log.constData());
    std::_Exit(ok ? 0 : 1);
}

}  // namespace

TEST(EngineLoop, ExceptionInAPassIsLoggedAndTheNextPassRuns)
{
    // The process-wide log keeps the name and folder of its first use, so the
    // run happens in a fresh process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test binary again instead of only forking, so the child starts
    // with an unused log. Both the exit code and the text on standard error must match.
    EXPECT_EXIT(runThrowingPassAndCheckLog(), ::testing::ExitedWithCode(0), "log as expected");
}
