#pragma once

#include "foundation/streams/DescriptorFile.h"
#include "foundation/streams/ISink.h"

#include <QString>

// Writes a file. The file is created (or truncated) when the sink is built and
// again on the first write after close, so a retried transfer starts anew.
class FileSink : public ISink {
public:
    explicit FileSink(const QString& path);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    bool open() override;
    void close() override;
    int64_t write(const char* data, int64_t length) override;
    // The file's error code (QFileDevice::FileError).
    int32_t error() const override;
    virtual QString path() const { return path_; }

private:
    DescriptorFile file_;
    QString path_;
};
