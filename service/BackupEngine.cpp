#include "service/BackupEngine.h"

#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"
#include "service/CmdServer.h"
#include "service/state/EngineState.h"

#include <QThreadPool>
#include <curl/curl.h>

#include <chrono>
#include <thread>

namespace {

void sleepOneTick()
{
    // A tick is a second, cut short when the stop flag is set so that the
    // console mode ends promptly.
    using namespace std::chrono_literals;
    for (int slice = 0; slice < 10 && !engineState().stop; ++slice)
        std::this_thread::sleep_for(100ms);
}

}  // namespace

BackupEngine& BackupEngine::instance()
{
    static BackupEngine engine;
    return engine;
}

BackupEngine::BackupEngine() : ticker_(sleepOneTick) {}

BackupEngine::~BackupEngine() = default;

void BackupEngine::runEngine()
{
    ServiceLog::instance().write("Engine starting...");
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        ServiceLog::instance().write("Failed to initialize curl lib, cannot start engine.");
        return;
    }
    writePause(false);
    startCommandServer();
    configureWorkerPool();
    tickLoop();
    // The command server ends with the engine, before the process does.
    cmdServer_->stop();
    QThreadPool::globalInstance()->waitForDone();
    curl_global_cleanup();
    ServiceLog::instance().write("Engine Exiting.....");
}

void BackupEngine::tickLoop()
{
    EngineState& state = engineState();
    int64_t passes = 0;
    for (int64_t tick = 0;; ++tick) {
        if (state.stop)
            break;
        if (tick % kTicksPerPass == 0 && !state.pause) {
            try {
                ++passes;
                if (passRunner_)
                    passRunner_(passes);
                else
                    backupPass(passes);
            } catch (...) {
                ServiceLog::instance().write("Exception in main backup loop");
            }
        }
        ticker_();
    }
}

void BackupEngine::backupPass(int64_t /*passNumber*/)
{
    // The pass body arrives with the backup pass; until then a pass does nothing.
}

void BackupEngine::startCommandServer()
{
    cmdServer_ = std::make_unique<CmdServer>();
    cmdServer_->start();
}

void BackupEngine::configureWorkerPool()
{
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(readSlowMode() ? 1 : 8);
    pool->setExpiryTimeout(1000);
}
