/*
 * Passes a descriptor's ownership to a QFile and turns its state into error codes, keeping a
 * failed open apart from later errors.
 */
#include "foundation/streams/DescriptorFile.h"

bool DescriptorFile::open(platform::UniqueFd descriptor, QIODevice::OpenMode mode)
{
    openFailed_ = !descriptor.valid() ||
                  !file_.open(descriptor.get(), mode | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle);
    if (openFailed_)
        return false;
    // Given up only after QFile has accepted it, since AutoCloseHandle makes the QFile close it
    // from now on.
    descriptor.release();
    return true;
}

void DescriptorFile::close()
{
    if (file_.isOpen())
        file_.close();
}

int32_t DescriptorFile::error() const
{
    if (!file_.isOpen() && openFailed_)
        return QFileDevice::OpenError;
    return file_.error();
}

int32_t DescriptorFile::failureCode(QFileDevice::FileError fallback) const
{
    return file_.error() != QFileDevice::NoError ? file_.error() : fallback;
}
