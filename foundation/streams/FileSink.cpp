/*
 * Writes buffers to a file by path, opening it on demand and throwing with an error code after
 * logging the failure. Both the constructor and write() go through open(), which does nothing
 * while the file is open and otherwise truncates it.
 */
#include "foundation/streams/FileSink.h"

#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/PathHelpers.h"
#include "foundation/ServiceLog.h"
#include "platform/StreamFile.h"
#include "platform/SystemError.h"

FileSink::FileSink(const QString& path) : path_(path)
{
    // The result is not checked here; the first write tries again and throws if the file still
    // cannot be opened.
    open();
}

FileSink::~FileSink()
{
    close();
}

bool FileSink::open()
{
    if (file_.isOpen())
        return true;
    return file_.open(platform::openForWriteTruncate(nativePath(path_)), QIODevice::WriteOnly);
}

void FileSink::close()
{
    file_.close();
}

int32_t FileSink::error() const
{
    return file_.error();
}

int64_t FileSink::write(const char* data, int64_t length)
{
    if (!open()) {
        // Read before the logging calls, which could change the system's last error.
        const int error = platform::lastError();
        ServiceLog::instance().write("FileSink::write, file not open :" + numberText(error));
        ServiceLog::instance().write(path_);
        throw MorluxException("FileSink::write, file not open", error);
    }
    int64_t done = 0;
    while (done < length) {
        const int64_t n = file_.file().write(data + done, length - done);
        if (n < 0 || file_.file().error() != QFileDevice::NoError) {
            const int32_t code = file_.failureCode(QFileDevice::WriteError);
            ServiceLog::instance().write("FileSink::write error :" + numberText(code));
            throw MorluxException("FileSink::write error", code);
        }
        // A short write is logged and continued from the first unwritten byte.
        done += n;
        if (done < length)
            ServiceLog::instance().write("FileSink::write error, n!=len");
    }
    total_ += length;
    return length;
}
