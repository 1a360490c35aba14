/*
 * Times single calls of the settings and path helpers. The cases that need files or stored
 * settings share one temporary machine root, set up at first use, so that the machine's own
 * settings are not touched; the volume lookup works on a map filled in memory.
 */
#include "foundation/DriveVolumeMap.h"
#include "foundation/PathHelpers.h"
#include "foundation/Registry.h"
#include "foundation/Settings.h"

#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstdlib>

// Settings are read on every use and paths are tested per file: the cost of
// one call each, on a machine root of its own.
namespace {

QTemporaryDir& machineRoot()
{
    // The folder is declared before the initialiser that uses its path. That one runs once per
    // process and sets MORLUX_ROOT before it creates the key.
    static QTemporaryDir dir;
    static const bool set = [] {
        ::setenv("MORLUX_ROOT", dir.path().toLocal8Bit().constData(), 1);
        RegistryKey key;
        key.create();
        key.writeDword("MAX_VERSIONS", 7);
        return true;
    }();
    (void)set;
    return dir;
}

void BM_ReadMaxVersions(benchmark::State& state)
{
    machineRoot();
    for (auto _ : state)
        benchmark::DoNotOptimize(readMaxVersions());
}
BENCHMARK(BM_ReadMaxVersions);

void BM_WritePause(benchmark::State& state)
{
    machineRoot();
    bool paused = false;
    // The value flips each time, so no write repeats the one before it.
    for (auto _ : state)
        writePause(paused = !paused);
}
BENCHMARK(BM_WritePause);

void BM_IsUnderEightLevels(benchmark::State& state)
{
    // The top folder is eight levels above the file's name: protected, then a to g.
    const QString top = machineRoot().path() + "/protected";
    const QString deep = top + "/a/b/c/d/e/f/g";
    QDir().mkpath(deep);
    for (auto _ : state)
        benchmark::DoNotOptimize(isUnder(top, deep + "/file.txt"));
}
BENCHMARK(BM_IsUnderEightLevels);

void BM_DriveLetter(benchmark::State& state)
{
    const QString path = machineRoot().path() + "/protected/a/file.txt";
    for (auto _ : state)
        benchmark::DoNotOptimize(driveLetter(path));
}
BENCHMARK(BM_DriveLetter);

void BM_VolumeIdOfDrive(benchmark::State& state)
{
    // The path looked up lies below the second of three entries, so the map has to tell it from
    // the others.
    DriveVolumeMap map;
    map.add(QString(36, 'a'), "");
    map.add(QString(36, 'b'), "/mnt/data");
    map.add(QString(36, 'c'), "/media/usb");
    for (auto _ : state)
        benchmark::DoNotOptimize(map.volumeIdOfDrive("/mnt/data/projects/x/file.txt"));
}
BENCHMARK(BM_VolumeIdOfDrive);

}  // namespace

BENCHMARK_MAIN();
