#include "foundation/streams/FileSource.h"

#include "foundation/MorluxException.h"
#include "foundation/NumberText.h"
#include "foundation/ServiceLog.h"
#include "foundation/WaitTick.h"
#include "platform/StreamFile.h"
#include "platform/SystemError.h"

#include <QFileInfo>

FileSource::FileSource(const QString& path, WaitTick* tick) : path_(path), tick_(tick) {}

FileSource::~FileSource()
{
    close();
}

bool FileSource::open()
{
    if (file_.isOpen())
        return true;
    platform::UniqueFd fd = platform::openForRead(QFile::encodeName(path_).toStdString());
    openFailed_ = !fd.valid();
    if (openFailed_)
        return false;
    if (!file_.open(fd.get(), QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        openFailed_ = true;
        return false;
    }
    fd.release();
    return true;
}

void FileSource::close()
{
    if (file_.isOpen())
        file_.close();
}

int32_t FileSource::error()
{
    if (!file_.isOpen() && openFailed_)
        return QFileDevice::OpenError;
    return file_.error();
}

int64_t FileSource::size()
{
    QFileInfo info(path_);
    return info.size();
}

int64_t FileSource::read(char* buffer, int64_t length)
{
    if (!open()) {
        const int error = platform::lastError();
        ServiceLog::instance().write(", FileSource::file not open, error=" + numberText(error) + " ," + path_);
        throw MorluxException("FileSource::read file error, file not open", error);
    }
    const int64_t n = file_.read(buffer, length);
    if (n < 0 || file_.error() != QFileDevice::NoError) {
        const int32_t code = file_.error() != QFileDevice::NoError ? file_.error() : QFileDevice::ReadError;
        ServiceLog::instance().write(", FileSource::read error, error=" + numberText(code) + " ," + path_);
        throw MorluxException("FileSource::read file error", code);
    }
    if (tick_)
        tick_->tick(n);
    return n;
}
