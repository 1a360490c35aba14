// How many filesystem events per second the change-journal recorder takes in
// (create, write and delete of many small files on a loop-mounted ext4 image),
// and what one queued record costs in memory.
#include "platform/JournalRecorder.h"
#include "platform/JournalRing.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// An ext4 image mounted on a temporary folder for the whole run.
class Ext4Mount {
public:
    // Without root, or when mkdtemp() fails, the constructor returns before dir_ is set. mounted()
    // then stays false and the destructor has nothing to undo.
    Ext4Mount()
    {
        // A writable array, because mkdtemp() replaces the six X characters in place with the name
        // it picked.
        char pattern[] = "/tmp/journal-bench-XXXXXX";
        if (::geteuid() != 0 || !::mkdtemp(pattern))
            return;
        dir_ = pattern;
        const std::string image = dir_ + "/image";
        mountPoint_ = dir_ + "/mnt";
        std::filesystem::create_directory(mountPoint_);
        // The && chain stops at the first step that fails, so an exit status of 0 means the image
        // was made, formatted and mounted.
        const std::string commands = "truncate -s 512M " + image + " && mkfs.ext4 -q -F " + image +
                                     " && mount -o loop " + image + " " + mountPoint_;
        mounted_ = std::system(commands.c_str()) == 0;
    }
    ~Ext4Mount()
    {
        // The unmount comes before the removal: the mount point can't be removed while the volume
        // is mounted on it, and remove_all() would first walk into the mounted volume.
        if (mounted_)
            std::system(("umount " + mountPoint_).c_str());
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    bool mounted() const { return mounted_; }
    const std::string& mountPoint() const { return mountPoint_; }

private:
    std::string dir_;
    std::string mountPoint_;
    bool mounted_ = false;
};

// Mounted at the first call and kept until the process exits, so the argument sets of the
// benchmark share one volume.
Ext4Mount& volume()
{
    static Ext4Mount mount;
    return mount;
}

// Waits until the recorder has taken in everything made before a marker file.
bool waitForMarker(platform::JournalRecorder& recorder, const std::string& mountPoint, int n)
{
    const std::string name = "marker-" + std::to_string(n);
    ::close(::creat((mountPoint + "/" + name).c_str(), 0644));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reading starts at the oldest record still queued, so a marker that the recorder took in
    // before this line is found too.
    int64_t from = recorder.data().firstUsn;
    uint64_t id = recorder.data().journalId;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<platform::JournalRecord> records;
        int64_t next = from;
        // A refused read starts over with the journal's present id and first position, which is
        // how the wait goes on after the journal was replaced. The deadline bounds these retries
        // as well.
        if (!recorder.read(id, from, 1 << 16, records, &next)) {
            from = recorder.data().firstUsn;
            id = recorder.data().journalId;
            continue;
        }
        for (const auto& r : records)
            if (r.name == name)
                return true;
        from = next;
        // Sleeps only when nothing new was queued; while records keep coming the loop reads on at
        // once.
        if (records.empty())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Creates, writes and deletes small files in a folder of its own.
void churn(const std::string& folder, int files)
{
    ::mkdir(folder.c_str(), 0755);
    const char payload[512] = {};
    for (int i = 0; i < files; ++i) {
        const std::string path = folder + "/f" + std::to_string(i) + ".txt";
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(::write(fd, payload, sizeof payload));
        ::close(fd);
    }
    for (int i = 0; i < files; ++i)
        ::unlink((folder + "/f" + std::to_string(i) + ".txt").c_str());
}

// Rounds in which the kernel queue overflowed show as journals_replaced.
void BM_RecorderKeepsUp(benchmark::State& state)
{
    Ext4Mount& mount = volume();
    if (!mount.mounted()) {
        state.SkipWithError("needs root and a loop-mounted ext4 image");
        return;
    }
    const int files = int(state.range(0));
    const int writers = int(state.range(1));
    // The size passed grows with the work of a round: 20000 files give 20000 * 8 + 1024 = 161024.
    auto recorder = platform::JournalRecorder::start(mount.mountPoint(), size_t(files) * 8 + 1024);
    if (!recorder) {
        state.SkipWithError("fanotify is not available");
        return;
    }
    uint64_t events = 0;
    uint64_t replaced = 0;
    int round = 0;
    for (auto _ : state) {
        // Both values are taken before the writers start, so the differences below belong to this
        // round alone, with the marker file's events included.
        const uint64_t seenBefore = recorder->eventsSeen();
        const uint64_t idBefore = recorder->data().journalId;
        std::vector<std::thread> threads;
        // The files are shared out: 20000 files and 4 writers make 5000 files in each of w0 to w3,
        // so both argument sets do the same amount of work. The number w is captured by value
        // because the loop changes it while the threads run. From the second round on the folders
        // exist already, and churn() goes on with them.
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([&, w] { churn(mount.mountPoint() + "/w" + std::to_string(w), files / writers); });
        for (auto& thread : threads)
            thread.join();
        // Each round has a marker name of its own. The search begins at the oldest queued record,
        // where the marker of an earlier round may still stand.
        if (!waitForMarker(*recorder, mount.mountPoint(), ++round)) {
            state.SkipWithError("the recorder never caught up");
            return;
        }
        events += recorder->eventsSeen() - seenBefore;
        // Adds 0 or 1: a round counts once, however many times its journal was replaced.
        replaced += recorder->data().journalId != idBefore;
    }
    state.counters["events_per_s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
    state.counters["events_per_round"] = benchmark::Counter(double(events) / double(state.iterations()));
    state.counters["journals_replaced"] = double(replaced);
}
// Wall time is needed for the rate, since the work is done by other threads while this one mostly
// waits in join() and in the marker loop.
BENCHMARK(BM_RecorderKeepsUp)->Args({20000, 1})->Args({20000, 4})->UseRealTime()->Unit(benchmark::kMillisecond);

// Heap bytes held per queued record, names included, measured on a ring
// filled on this thread.
void BM_MemoryPerQueuedRecord(benchmark::State& state)
{
    const size_t count = 200000;
    const size_t nameLength = size_t(state.range(0));
    double perRecord = 0;
    for (auto _ : state) {
        malloc_trim(0);
        // Taken before the ring exists, so the difference covers the ring's own storage as well as
        // the records in it.
        const size_t before = mallinfo2().uordblks;
        {
            platform::JournalRing ring(count);
            for (size_t i = 0; i < count; ++i) {
                platform::JournalRecord record;
                record.frn = 1000 + i;
                record.parentFrn = 2;
                record.reason = platform::ReasonFileCreate;
                record.name = std::string(nameLength, 'n');
                ring.append(std::move(record));
            }
            // Must be read inside this block: at its closing brace the ring is destroyed and its
            // memory is given back.
            perRecord = double(mallinfo2().uordblks - before) / double(count);
            benchmark::DoNotOptimize(ring.size());
        }
    }
    state.counters["bytes_per_record"] = perRecord;
    state.counters["record_struct_bytes"] = double(sizeof(platform::JournalRecord));
}
// In libstdc++ a std::string of up to 15 characters needs no heap block, so the lengths 12 and 40
// stand for both cases. One iteration is enough, as each one fills a whole ring and overwrites the
// result.
BENCHMARK(BM_MemoryPerQueuedRecord)->Arg(12)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
