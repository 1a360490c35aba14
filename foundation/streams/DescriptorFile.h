#pragma once

#include "platform/UniqueFd.h"

#include <QFile>

// An unbuffered QFile over a descriptor the platform layer opened, so that a
// failed read or write shows at the call and not at close. Remembers whether
// the last open failed, which error() then reports as QFileDevice::OpenError.
class DescriptorFile {
public:
    bool isOpen() const { return file_.isOpen(); }
    // Takes the descriptor over; an invalid one counts as a failed open.
    bool open(platform::UniqueFd descriptor, QIODevice::OpenMode mode);
    void close();
    // The file's error code (QFileDevice::FileError).
    int32_t error() const;
    // The file's error code after a failed call, or the fallback when the file
    // reports none.
    int32_t failureCode(QFileDevice::FileError fallback) const;
    QFile& file() { return file_; }

private:
    QFile file_;
    bool openFailed_ = false;
};
