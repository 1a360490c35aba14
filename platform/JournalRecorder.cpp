#include "platform/JournalRecorder.h"

#include "platform/SystemError.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform {

namespace {

constexpr uint64_t kWatchedEvents = FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO |
                                    FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ATTRIB | FAN_ONDIR;

uint32_t reasonOf(uint64_t mask)
{
    uint32_t reason = 0;
    if (mask & FAN_CREATE)
        reason |= ReasonFileCreate;
    if (mask & FAN_DELETE)
        reason |= ReasonFileDelete;
    if (mask & FAN_MOVED_FROM)
        reason |= ReasonRenameOldName;
    if (mask & FAN_MOVED_TO)
        reason |= ReasonRenameNewName;
    // fanotify does not tell an overwrite from an extension or a truncation.
    if (mask & FAN_MODIFY)
        reason |= ReasonDataOverwrite;
    if (mask & FAN_ATTRIB)
        reason |= ReasonBasicInfoChange;
    if (mask & FAN_CLOSE_WRITE)
        reason |= ReasonClose;
    return reason;
}

// Pointers into the read buffer, which need not be aligned.
struct EventInfo {
    const char* parent = nullptr;  // file handle of the folder holding the name
    const char* name = nullptr;
    const char* child = nullptr;   // file handle of the item
};

// The info records after the header; the handles stay in the read buffer.
EventInfo parseInfo(const fanotify_event_metadata& event, const char* bytes)
{
    EventInfo info;
    const char* at = bytes + event.metadata_len;
    const char* end = bytes + event.event_len;
    while (at + sizeof(fanotify_event_info_header) <= end) {
        fanotify_event_info_header hdr;
        std::memcpy(&hdr, at, sizeof hdr);
        if (hdr.len < sizeof hdr || at + hdr.len > end)
            break;
        const uint8_t type = hdr.info_type;
        if (type != FAN_EVENT_INFO_TYPE_DFID_NAME && type != FAN_EVENT_INFO_TYPE_DFID &&
            type != FAN_EVENT_INFO_TYPE_FID) {
            at += hdr.len;
            continue;
        }
        fanotify_event_info_fid fid;
        if (hdr.len < sizeof fid)
            break;
        std::memcpy(&fid, at, sizeof fid);
        const char* handle = at + offsetof(fanotify_event_info_fid, handle);
        const char* recordEnd = at + fid.hdr.len;
        file_handle header;
        if (handle + sizeof header > recordEnd)
            break;
        std::memcpy(&header, handle, sizeof header);
        const char* handleEnd = handle + sizeof header + header.handle_bytes;
        if (header.handle_bytes > MAX_HANDLE_SZ || handleEnd > recordEnd)
            break;
        switch (fid.hdr.info_type) {
        case FAN_EVENT_INFO_TYPE_DFID_NAME:
            info.parent = handle;
            if (std::memchr(handleEnd, '\0', size_t(recordEnd - handleEnd)))
                info.name = handleEnd;
            break;
        case FAN_EVENT_INFO_TYPE_DFID:
            info.parent = handle;
            break;
        case FAN_EVENT_INFO_TYPE_FID:
            info.child = handle;
            break;
        default:
            break;
        }
        at += fid.hdr.len;
    }
    return info;
}

// A file handle copied out of the read buffer (checked by parseInfo) into
// aligned storage.
class AlignedHandle {
public:
    explicit AlignedHandle(const char* bytes)
    {
        if (!bytes)
            return;
        std::memcpy(storage_, bytes, sizeof(file_handle));
        auto* handle = reinterpret_cast<file_handle*>(storage_);
        if (handle->handle_bytes > MAX_HANDLE_SZ)
            return;
        std::memcpy(storage_ + sizeof(file_handle), bytes + sizeof(file_handle), handle->handle_bytes);
        valid_ = true;
    }
    const file_handle* get() const { return valid_ ? reinterpret_cast<const file_handle*>(storage_) : nullptr; }

private:
    alignas(file_handle) char storage_[sizeof(file_handle) + MAX_HANDLE_SZ];
    bool valid_ = false;
};

}  // namespace

std::unique_ptr<JournalRecorder> JournalRecorder::start(const std::string& mountPoint, size_t capacity)
{
    UniqueFd fanotify(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET | FAN_CLOEXEC | FAN_NONBLOCK,
                                      O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    if (!fanotify.valid()) {
        setLastErrorFromErrno();
        return nullptr;
    }
    if (::fanotify_mark(fanotify.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kWatchedEvents, AT_FDCWD,
                        mountPoint.c_str()) != 0) {
        setLastErrorFromErrno();
        return nullptr;
    }
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) {
        setLastErrorFromErrno();
        return nullptr;
    }
    return std::unique_ptr<JournalRecorder>(
        new JournalRecorder(mountPoint, capacity, std::move(fanotify), std::move(wake)));
}

JournalRecorder::JournalRecorder(const std::string& mountPoint, size_t capacity, UniqueFd fanotify, UniqueFd wake)
    : handles_(mountPoint), fanotify_(std::move(fanotify)), wake_(std::move(wake)), ring_(capacity)
{
    reader_ = std::thread([this] { run(); });
}

JournalRecorder::~JournalRecorder()
{
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
    if (reader_.joinable())
        reader_.join();
}

void JournalRecorder::run()
{
    alignas(fanotify_event_metadata) static thread_local char buffer[64 * 1024];
    pollfd fds[2] = {{fanotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            return;
        if (fds[0].revents & (POLLERR | POLLNVAL))
            break;
        for (;;) {
            const ssize_t length = ::read(fanotify_.get(), buffer, sizeof buffer);
            if (length > 0) {
                takeEvents(buffer, size_t(length));
                continue;
            }
            if (length < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            healthy_ = false;
            return;
        }
    }
    healthy_ = false;
}

void JournalRecorder::takeEvents(const char* buffer, size_t length)
{
    std::lock_guard lock(mutex_);
    // Events follow each other at any byte offset: the header is copied out.
    for (size_t offset = 0; offset + sizeof(fanotify_event_metadata) <= length;) {
        fanotify_event_metadata event;
        std::memcpy(&event, buffer + offset, sizeof event);
        if (event.event_len < sizeof event || offset + event.event_len > length)
            break;
        if (event.vers == FANOTIFY_METADATA_VERSION)
            takeEvent(event, buffer + offset);
        else
            ring_.replace();
        ++eventsSeen_;
        offset += event.event_len;
    }
}

void JournalRecorder::takeEvent(const fanotify_event_metadata& event, const char* bytes)
{
    if (event.mask & FAN_Q_OVERFLOW) {
        ring_.replace();
        return;
    }
    const EventInfo info = parseInfo(event, bytes);
    const AlignedHandle parentHandle(info.parent);
    const AlignedHandle itemHandle(info.child ? info.child : info.parent);
    const file_handle* childHandle = itemHandle.get();
    if (!childHandle) {
        ring_.replace();
        return;
    }
    const auto child = handles_.decode(*childHandle);
    const auto parent = parentHandle.get() ? handles_.decode(*parentHandle.get()) : child;
    if (!child || !parent) {
        // An item we cannot name is a lost change.
        ring_.replace();
        return;
    }
    // A btrfs snapshot appears as a folder whose inode is the root's; neither
    // it nor anything inside another subvolume belongs to this volume.
    if (!child->onMountedSubvolume || !parent->onMountedSubvolume)
        return;
    // The kernel merges a queued event of one process with a later one of the
    // same item and name, so the merged event stands at the place of the
    // earlier. A folder that entered a name and also was created or left
    // under it may have left and come back: its order is lost.
    constexpr uint64_t kMovedAway = FAN_CREATE | FAN_MOVED_FROM;
    if ((event.mask & FAN_ONDIR) && (event.mask & FAN_MOVED_TO) && (event.mask & kMovedAway)) {
        ring_.replace();
        return;
    }
    JournalRecord record;
    record.frn = child->inode;
    record.parentFrn = parent->inode;
    record.reason = reasonOf(event.mask);
    record.attributes = (event.mask & FAN_ONDIR) ? kAttributeDirectory : 0;
    // An event on a folder itself names the folder as its own parent, ".".
    if (info.name && info.name[0] != '\0' && std::strcmp(info.name, ".") != 0)
        record.name = info.name;
    else if (!placeNamelessEvent(event, childHandle, record))
        return;
    ring_.append(std::move(record));
}

// Events on a folder itself (an attribute change) come without parent and
// name; they are looked up while the folder exists. Nameless events of files
// are link-count changes, whose names have records of their own.
bool JournalRecorder::placeNamelessEvent(const fanotify_event_metadata& event, const file_handle* item,
                                         JournalRecord& record) const
{
    if (!(event.mask & FAN_ONDIR))
        return false;
    const auto place = handles_.placeOfFolder(*item);
    if (!place)
        return false;
    record.parentFrn = place->parentInode;
    record.name = place->name;
    return true;
}

JournalData JournalRecorder::data() const
{
    std::lock_guard lock(mutex_);
    return ring_.data();
}

bool JournalRecorder::read(uint64_t journalId, int64_t startUsn, size_t maxRecords,
                           std::vector<JournalRecord>& records, int64_t* nextStart)
{
    std::lock_guard lock(mutex_);
    if (ring_.read(journalId, startUsn, maxRecords, records, nextStart))
        return true;
    setLastError(ErrorJournalEntryDeleted);
    return false;
}

}  // namespace platform
