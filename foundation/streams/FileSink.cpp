#include "foundation/streams/FileSink.h"

#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "platform/StreamFile.h"
#include "platform/SystemError.h"

FileSink::FileSink(const QString& path) : path_(path)
{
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
    platform::UniqueFd fd = platform::openForWriteTruncate(QFile::encodeName(path_).toStdString());
    openFailed_ = !fd.valid();
    if (openFailed_)
        return false;
    // Unbuffered, so that a failed write shows at the write and not at close.
    if (!file_.open(fd.get(), QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        openFailed_ = true;
        return false;
    }
    fd.release();
    return true;
}

void FileSink::close()
{
    if (file_.isOpen())
        file_.close();
}

int32_t FileSink::error() const
{
    if (!file_.isOpen() && openFailed_)
        return QFileDevice::OpenError;
    return file_.error();
}

int64_t FileSink::write(const char* data, int64_t length)
{
    if (!open()) {
        const int error = platform::lastError();
        ServiceLog::instance().write("FileSink::write, file not open :" + numberText(error));
        ServiceLog::instance().write(path_);
        throw MorluxException("FileSink::write, file not open", error);
    }
    int64_t done = 0;
    while (done < length) {
        const int64_t n = file_.write(data + done, length - done);
        if (n < 0 || file_.error() != QFileDevice::NoError) {
            const int32_t code = file_.error() != QFileDevice::NoError ? file_.error() : QFileDevice::WriteError;
            ServiceLog::instance().write("FileSink::write error :" + numberText(code));
            throw MorluxException("FileSink::write error", code);
        }
        done += n;
        if (done < length)
            ServiceLog::instance().write("FileSink::write error, n!=len");
    }
    total_ += length;
    return length;
}
