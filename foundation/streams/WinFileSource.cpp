/*
 * Reads a file's bytes either from a path, opened at the first read and held until close, or from
 * a descriptor the caller lends. Both reading methods go through one helper that turns errno into
 * the thread's last error, which then ends up in the log and in the exception. read opens by
 * itself and reports to the tick; readFully does neither, so open has to come first.
 */
#include "foundation/streams/WinFileSource.h"

#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/WaitTick.h"
#include "platform/DescriptorIo.h"
#include "platform/SystemError.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The last error is set here only on failure, so it means something only after a negative result.
int64_t readFrom(int fd, char* buffer, int64_t length)
{
    const ssize_t n = platform::readRetrying(fd, buffer, static_cast<size_t>(length));
    if (n < 0)
        platform::setLastErrorFromErrno();
    return n;
}

}  // namespace

WinFileSource::WinFileSource(const QString& path, WaitTick* tick) : path_(QDir::toNativeSeparators(path)), tick_(tick)
{
}

// An earlier pass leaves the shared file offset where it stopped, so each new source moves it back
// to the first byte.
WinFileSource::WinFileSource(int openedFd, WaitTick* tick) : tick_(tick), borrowed_(openedFd)
{
    ::lseek(openedFd, 0, SEEK_SET);
}

bool WinFileSource::open()
{
    if (borrowed_ >= 0)
        return true;
    // A second call keeps the descriptor and its position; read depends on this, as it calls open
    // every time.
    if (!file_.valid())
        file_ = platform::openForBackupRead(nativePath(path_));
    return file_.valid();
}

void WinFileSource::close()
{
    file_.reset();
}

int32_t WinFileSource::error()
{
    return platform::lastError();
}

int64_t WinFileSource::size()
{
    // A lent descriptor has no path to ask by, so its size comes from the descriptor itself.
    if (borrowed_ >= 0) {
        struct stat st {};
        return ::fstat(borrowed_, &st) == 0 ? int64_t(st.st_size) : -1;
    }
    return platform::fileSize(nativePath(path_));
}

void WinFileSource::throwReadError()
{
    // Copied before logging, which may make system calls of its own.
    const int error = platform::lastError();
    ServiceLog::instance().write("WinFileSource::read error, error=" + numberText(error));
    throw MorluxException("WinFileSource::read file error", error);
}

int64_t WinFileSource::read(char* buffer, int64_t length)
{
    if (!open()) {
        const int error = platform::lastError();
        // A file in use by a writer is routine: it is tried again later.
        if (error != platform::ErrorSharingViolation) {
            ServiceLog::instance().write("WinFileSource::file not open, error code:" + numberText(error));
            ServiceLog::instance().write(path_);
        }
        throw MorluxException("WinFileSource::read error, file not open.", error);
    }
    // One system read of at most a 32-bit count, as callers ask 32 KiB at most.
    const int64_t n = readFrom(fd(), buffer, std::min<int64_t>(length, INT32_MAX));
    if (n < 0)
        throwReadError();
    // The tick also hears the 0 that marks the end of the file.
    if (tick_)
        tick_->tick(n);
    return n;
}

int64_t WinFileSource::readFully(char* buffer, int64_t length)
{
    // Short reads are added up: asked for 100 bytes of a 70-byte file, it gets 70, then 0, and
    // returns 70.
    int64_t done = 0;
    while (done < length) {
        const int64_t n = readFrom(fd(), buffer + done, length - done);
        if (n < 0) {
            if (platform::lastError() == platform::ErrorHandleEof)
                break;
            throwReadError();
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}
