#pragma once

#include "foundation/streams/DescriptorFile.h"
#include "foundation/streams/ISource.h"

#include <QString>

class WaitTick;

// Reads a file as it is; the tick (not owned, may be null) hears every read.
class FileSource : public ISource {
public:
    // NoFollow: a symbolic link at the path is refused, not read through.
    enum Links { Follow, NoFollow };
    explicit FileSource(const QString& path, WaitTick* tick = nullptr, Links links = Follow);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    int64_t read(char* buffer, int64_t length) override;
    // Asked of the file system on every call.
    int64_t size() override;
    bool open() override;
    void close() override;
    // The file's error code (QFileDevice::FileError).
    int32_t error() override;

private:
    DescriptorFile file_;
    QString path_;
    WaitTick* tick_;
    Links links_;
};
