// Cost of the shadow-copy stage on one volume: runs the real backup pass on a
// protected folder (the first pass stores everything), then touches every
// file of a dynamic type below it, makes the stage due and runs a second
// pass, timing the stage alone and sampling the volume's used space all
// through it. Used by shadow_pass_bench.sh (needs root).
//
//   morlux_shadow_pass_bench <store folder> <folder to protect> <volume mount point>

#include "catalog/ICatalog.h"
#include "foundation/FileFilter.h"
#include "foundation/VolumeHelpers.h"
#include "foundation/state/EngineState.h"
#include "service/BackupEngine.h"
#include "service/CatalogRegistry.h"
#include "service/DemoSetup.h"
#include "service/LaterStages.h"
#include "service/ShadowCopyPass.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QThreadPool>

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

int64_t usedBytes(const QByteArray& mountPoint)
{
    struct statvfs fs {};
    if (::statvfs(mountPoint.constData(), &fs) != 0)
        return -1;
    return int64_t(fs.f_blocks - fs.f_bfree) * int64_t(fs.f_frsize);
}

// Times the real stage and samples the used space while it runs.
class TimedStage final : public IShadowStage {
public:
    explicit TimedStage(QByteArray mountPoint) : mountPoint_(std::move(mountPoint)) {}

    void doShadowBackup(VolDataEngine& engine) override
    {
        const int64_t before = usedBytes(mountPoint_);
        std::atomic<bool> done{false};
        std::atomic<int64_t> peak{before};
        std::thread sampler([&] {
            while (!done) {
                peak = std::max<int64_t>(peak, usedBytes(mountPoint_));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        QElapsedTimer timer;
        timer.start();
        shadowCopyPass().doShadowBackup(engine);
        const double seconds = timer.elapsed() / 1000.0;
        done = true;
        sampler.join();
        std::printf("stage wall_s=%.3f used_before=%lld peak_extra_bytes=%lld extra_after=%lld\n", seconds,
                    (long long)before, (long long)(peak - before), (long long)(usedBytes(mountPoint_) - before));
        std::fflush(stdout);
    }

private:
    QByteArray mountPoint_;
};

int touchDynamicFiles(const QString& folder)
{
    int count = 0;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (FileFilter::instance().isNotDynamicFile(path))
            continue;
        QFile file(path);
        if (file.open(QIODevice::Append))
            file.write("-- changed\n");
        ++count;
    }
    return count;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: morlux_shadow_pass_bench <store folder> <folder to protect> <mount point>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[2]);
    QString error;
    if (!setUpLocalBackup(QString::fromLocal8Bit(argv[1]), folder, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QThreadPool::globalInstance()->setMaxThreadCount(8);
    TimedStage stage(argv[3]);
    setShadowStage(&stage);
    BackupEngine engine;
    QElapsedTimer timer;
    timer.start();
    engine.backupPass(1);
    std::printf("first pass wall_s=%.3f\n", timer.elapsed() / 1000.0);

    const int dynamic = touchDynamicFiles(folder);
    ICatalog* catalog = getCatalog();
    if (!catalog)
        return 1;
    catalog->makeSnapshotDue(volumeIdOf(QString::fromLocal8Bit(argv[3]) + "/"));
    std::printf("dynamic files changed: %d\n", dynamic);
    timer.restart();
    engine.backupPass(2);
    std::printf("second pass wall_s=%.3f pending_left=%lld\n", timer.elapsed() / 1000.0,
                (long long)catalog->pendingCount(volumeIdOf(QString::fromLocal8Bit(argv[3]) + "/")));
    QThreadPool::globalInstance()->waitForDone();
    setShadowStage(nullptr);
    return 0;
}
