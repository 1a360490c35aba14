/*
 * Keeps one journal recorder per mounted volume for the whole process and hands out journal
 * objects that find it anew on each call. A path is first reduced to a MountIdentity; the Registry
 * maps its canonical mount point to a recorder and drops one whose mount has changed or that is no
 * longer healthy. Opening a journal starts nothing: create must run before query or read can
 * succeed. One mutex guards the map and the capacity.
 */
#include "platform/ChangeJournal.h"

#include "platform/JournalRecorder.h"
#include "platform/SystemError.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#ifndef STATX_MNT_ID_UNIQUE
// Lets the code build with older headers; a kernel that does not know the bit fills in the
// ordinary mount id, which can be reused after an unmount.
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace platform {

namespace {

struct MountIdentity {
    std::string mountPoint;  // canonical path of the mount's root
    uint64_t mountId = 0;
};

// The mount whose root the path names. The mount id tells a volume mounted
// again at the same place (or a reused device) from the one seen before.
bool identifyMount(const std::string& path, MountIdentity& identity)
{
    // The canonical path is the Registry's key, so different spellings of one mount point reach
    // the same recorder.
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) {
        setLastErrorFromErrno();
        return false;
    }
    struct statx stx {};
    if (::statx(AT_FDCWD, resolved, AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_MNT_ID | STATX_MNT_ID_UNIQUE,
                &stx) != 0) {
        setLastErrorFromErrno();
        return false;
    }
    const bool mountRoot = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                           (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    if (!S_ISDIR(stx.stx_mode) || !mountRoot) {
        setLastError(ErrorInvalidParameter);
        return false;
    }
    identity.mountPoint = resolved;
    identity.mountId = stx.stx_mnt_id;
    return true;
}

class Registry {
public:
    static Registry& instance()
    {
        static Registry registry;
        return registry;
    }

    std::shared_ptr<JournalRecorder> find(const MountIdentity& mount)
    {
        std::shared_ptr<JournalRecorder> stale;  // ends after the lock is released
        std::lock_guard lock(mutex_);
        auto it = recorders_.find(mount.mountPoint);
        if (it == recorders_.end())
            return nullptr;
        // A different mount id means the recorder was started for another mount at this path, so
        // its records say nothing about this one.
        if (it->second.mountId != mount.mountId || !it->second.recorder->healthy()) {
            stale = std::move(it->second.recorder);
            recorders_.erase(it);
            return nullptr;
        }
        return it->second.recorder;
    }

    bool startIfMissing(const MountIdentity& mount)
    {
        // find takes the mutex itself and so must run before the lock below. It also clears out a
        // stale entry, which count would otherwise take for a running recorder.
        if (find(mount))
            return true;
        std::lock_guard lock(mutex_);
        // Another thread may have started one between the two locks. The start below happens under
        // the lock, so two threads cannot both start a recorder for one mount.
        if (recorders_.count(mount.mountPoint))
            return true;
        std::shared_ptr<JournalRecorder> recorder = JournalRecorder::start(mount.mountPoint, capacity_);
        if (!recorder)
            return false;
        recorders_[mount.mountPoint] = {mount.mountId, std::move(recorder)};
        return true;
    }

    void stop(const std::string& mountPoint)
    {
        // Declared before the lock, so it is destroyed after the unlock and a recorder that ends
        // here does not hold up other users of the Registry.
        std::shared_ptr<JournalRecorder> ending;
        std::lock_guard lock(mutex_);
        auto it = recorders_.find(mountPoint);
        if (it != recorders_.end()) {
            ending = std::move(it->second.recorder);
            recorders_.erase(it);
        }
    }

    void setCapacity(size_t records)
    {
        std::lock_guard lock(mutex_);
        capacity_ = records;
    }

private:
    struct Entry {
        uint64_t mountId = 0;
        std::shared_ptr<JournalRecorder> recorder;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> recorders_;
    size_t capacity_ = kDefaultJournalCapacity;
};

class VolumeJournal : public IChangeJournal {
public:
    explicit VolumeJournal(MountIdentity mount) : mount_(std::move(mount)) {}

    bool query(JournalData& data) override
    {
        // The shared pointer keeps the recorder alive for this call even if another thread stops
        // it meanwhile.
        auto recorder = Registry::instance().find(mount_);
        if (!recorder) {
            setLastError(ErrorJournalNotActive);
            return false;
        }
        data = recorder->data();
        return true;
    }

    bool create() override { return Registry::instance().startIfMissing(mount_); }

    bool read(uint64_t journalId, int64_t startUsn, size_t maxRecords, std::vector<JournalRecord>& records,
              int64_t* nextStart) override
    {
        auto recorder = Registry::instance().find(mount_);
        if (!recorder) {
            // Without a recorder the numbers the caller holds lead nowhere, so the answer is the
            // same as for lost records; query is what reports an inactive journal.
            setLastError(ErrorJournalEntryDeleted);
            return false;
        }
        return recorder->read(journalId, startUsn, maxRecords, records, nextStart);
    }

private:
    MountIdentity mount_;
};

}  // namespace

std::unique_ptr<IChangeJournal> openChangeJournal(const std::string& mountPoint)
{
    MountIdentity mount;
    if (!identifyMount(mountPoint, mount))
        return nullptr;
    return std::make_unique<VolumeJournal>(std::move(mount));
}

void stopChangeJournal(const std::string& mountPoint)
{
    MountIdentity mount;
    if (identifyMount(mountPoint, mount)) {
        Registry::instance().stop(mount.mountPoint);
        return;
    }
    // After an unmount the path is no longer a mount root, yet its recorder may still be
    // registered, so it is looked up by path alone. If the path cannot be resolved either, the
    // text is used as given.
    char resolved[PATH_MAX];
    Registry::instance().stop(::realpath(mountPoint.c_str(), resolved) ? std::string(resolved) : mountPoint);
}

void setChangeJournalCapacity(size_t records)
{
    Registry::instance().setCapacity(records);
}

}  // namespace platform
