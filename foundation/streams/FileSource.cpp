/*
 * Reads a file by path, opening it at the first read and reporting the bytes of each successful
 * read to an optional tick. Failures are logged with the path and thrown with an error code.
 */
#include "foundation/streams/FileSource.h"

#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "foundation/WaitTick.h"
#include "platform/StreamFile.h"
#include "platform/SystemError.h"

#include <QFileInfo>

FileSource::FileSource(const QString& path, WaitTick* tick, Links links) : path_(path), tick_(tick), links_(links) {}

FileSource::~FileSource()
{
    close();
}

bool FileSource::open()
{
    if (file_.isOpen())
        return true;
    const std::string path = nativePath(path_);
    // The link choice is applied at each opening, so a reopened source follows the same rule.
    return file_.open(links_ == NoFollow ? platform::openForReadNoFollow(path) : platform::openForRead(path),
                      QIODevice::ReadOnly);
}

void FileSource::close()
{
    file_.close();
}

int32_t FileSource::error()
{
    return file_.error();
}

int64_t FileSource::size()
{
    // Asks by path, so the size is available without opening the source.
    QFileInfo info(path_);
    return info.size();
}

int64_t FileSource::read(char* buffer, int64_t length)
{
    if (!open()) {
        // Taken before the log call, which could replace it.
        const int error = platform::lastError();
        ServiceLog::instance().write(", FileSource::file not open, error=" + numberText(error) + " ," + path_);
        throw MorluxException("FileSource::read file error, file not open", error);
    }
    const int64_t n = file_.file().read(buffer, length);
    if (n < 0 || file_.file().error() != QFileDevice::NoError) {
        const int32_t code = file_.failureCode(QFileDevice::ReadError);
        ServiceLog::instance().write(", FileSource::read error, error=" + numberText(code) + " ," + path_);
        throw MorluxException("FileSource::read file error", code);
    }
    // Runs only after a successful read, also with 0 at the end of the file. An exception from the
    // tick leaves read() and so aborts the transfer.
    if (tick_)
        tick_->tick(n);
    return n;
}
