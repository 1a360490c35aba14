/*
 * Collects written bytes in memory and, once a write would pass the limit, in an unnamed file. The
 * object is in memory, in the file or dropped, and never moves back; write reports the full length
 * in all three states, so the pass feeding it goes on. After a drop reader() would give an empty
 * source, so holdsAll() has to be checked first.
 */
#include "foundation/streams/KeptObject.h"

#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/streams/TextStreams.h"
#include "platform/DescriptorIo.h"
#include "platform/PrivateFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Reads an unnamed file it does not own at its own offset, so any number of
// readers share the descriptor.
class KeptFileSource : public ISource {
public:
    KeptFileSource(int fd, int64_t size) : fd_(fd), size_(size) {}

    int64_t read(char* buffer, int64_t length) override
    {
        // Bounded by the size given at creation: with size 100 and position 90, a request for 32
        // bytes asks for 10, and the next one returns 0.
        const int64_t want = std::min(length, size_ - position_);
        if (want <= 0)
            return 0;
        ssize_t n;
        do {
            n = ::pread(fd_, buffer, static_cast<size_t>(want), position_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            setError(errno);
            return -1;
        }
        position_ += n;
        return n;
    }
    int64_t size() override { return size_; }
    bool open() override { return true; }
    void close() override { position_ = 0; }

private:
    int fd_;
    int64_t size_;
    int64_t position_ = 0;
};

}  // namespace

KeptObject::KeptObject(QString spillFolder, int64_t memoryLimit)
    : folder_(std::move(spillFolder)), memoryLimit_(memoryLimit)
{
}

KeptObject::~KeptObject() = default;

int64_t KeptObject::write(const char* data, int64_t length)
{
    if (length <= 0)
        return 0;
    // Counted before the dropped check, so size() still covers all bytes written when none are
    // held any more.
    total_ += length;
    if (dropped_)
        return length;
    // Tested before appending, so memory stays within the limit: with a limit of 100 and 90 bytes
    // held, 10 more stay in memory, while 11 more move everything to the file first.
    if (!file_.valid() && memory_.size() + length > memoryLimit_ && !spill())
        return length;
    if (file_.valid()) {
        // The error text is built before drop() runs, because closing the file there may change
        // errno.
        if (!platform::writeAll(file_.get(), data, static_cast<size_t>(length)))
            drop(QString::fromLocal8Bit(std::strerror(errno)));
        return length;
    }
    memory_.append(data, static_cast<qsizetype>(length));
    return length;
}

bool KeptObject::spill()
{
    if (folder_.isEmpty()) {
        drop(QString());
        return false;
    }
    file_ = platform::createUnnamedFile(nativePath(folder_), 0600);
    if (!file_.valid()) {
        drop(QString::fromLocal8Bit(std::strerror(errno)) + ", in " + folder_);
        return false;
    }
    if (!platform::writeAll(file_.get(), memory_.constData(), static_cast<size_t>(memory_.size()))) {
        drop(QString::fromLocal8Bit(std::strerror(errno)) + ", in " + folder_);
        return false;
    }
    // Released only after the file has taken the bytes; from here on the valid descriptor sends
    // write() and reader() to the file.
    memory_ = QByteArray();
    return true;
}

void KeptObject::drop(const QString& reason)
{
    dropped_ = true;
    memory_ = QByteArray();
    file_.reset();
    if (!reason.isEmpty())
        ServiceLog::instance().write("Compressed bytes not kept, the file is read again to store it: " + reason);
}

std::unique_ptr<ISource> KeptObject::reader() const
{
    // A valid file means nothing was dropped, so total_ is also the file's length. The reader
    // keeps this size and does not see bytes written later.
    if (file_.valid())
        return std::make_unique<KeptFileSource>(file_.get(), total_);
    return std::make_unique<TextSource>(memory_);
}
