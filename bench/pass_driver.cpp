// Runs the real backup pass in this process on one protected folder and
// reports what it cost: the first pass (wall time, CPU time, peak memory),
// then, after the caller has changed some files and written a line to stdin,
// the next pass (wall and CPU time). Between the two it waits for the jobs
// the first pass left running (the catalog's copy) and reports their time
// apart. Used by restic_compare.sh and
// s3_folder_compare.sh.
//
//   morlux_pass_driver <store folder> <folder to protect>
//   morlux_pass_driver --s3 <S3 host setting> <folder to protect>
//       (an S3 store with the account of s3rver, S3RVER / S3RVER)

#include "service/BackupEngine.h"
#include "foundation/Settings.h"
#include "service/DemoSetup.h"
#include "foundation/state/EngineState.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>

#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long peakKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void timedPass(BackupEngine& engine, int64_t number, const char* label)
{
    const double cpuBefore = cpuSeconds();
    QElapsedTimer timer;
    timer.start();
    engine.backupPass(number);
    std::printf("%s wall_s=%.3f cpu_s=%.3f peak_kb=%ld\n", label, timer.elapsed() / 1000.0, cpuSeconds() - cpuBefore,
                peakKb());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const bool s3 = argc == 4 && std::string(argv[1]) == "--s3";
    if (argc != 3 && !s3) {
        std::fprintf(stderr, "usage: morlux_pass_driver [--s3 <S3 host> | <store folder>] <folder to protect>\n");
        return 2;
    }
    QString error;
    bool ready = false;
    if (s3) {
        StoreSettings settings;
        settings.s3User = settings.s3Secret = QStringLiteral("S3RVER");
        settings.s3Host = QString::fromLocal8Bit(argv[2]);
        ready = setUpS3Backup(settings, QString::fromLocal8Bit(argv[3]), &error);
    } else {
        ready = setUpLocalBackup(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), &error);
    }
    if (!ready) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QThreadPool::globalInstance()->setMaxThreadCount(8);
    BackupEngine engine;
    timedPass(engine, 1, "first");
    // The first pass leaves the catalog's daily copy to a job of the pool;
    // it ends before the next pass is measured, and its cost is shown apart.
    const double cpuBefore = cpuSeconds();
    QElapsedTimer background;
    background.start();
    QThreadPool::globalInstance()->waitForDone();
    std::printf("ready background_wall_s=%.3f background_cpu_s=%.3f\n", background.elapsed() / 1000.0,
                cpuSeconds() - cpuBefore);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    timedPass(engine, 2, "next");
    QThreadPool::globalInstance()->waitForDone();
    return 0;
}
