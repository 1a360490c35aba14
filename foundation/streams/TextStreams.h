#pragma once

#include "foundation/streams/ISink.h"
#include "foundation/streams/ISource.h"

#include <QByteArray>

// Gives the bytes of a small text held in memory (its own copy). Like the
// file sources, a closed one starts from the first byte again, so a store
// that retries a failed upload sends the whole text.
class TextSource : public ISource {
public:
    explicit TextSource(const QByteArray& text) : text_(text) {}

    int64_t read(char* buffer, int64_t length) override;
    int64_t size() override { return text_.size(); }
    bool open() override { return true; }
    void close() override { position_ = 0; }
    int32_t error() override { return 0; }

private:
    QByteArray text_;
    int64_t position_ = 0;
};

// Collects everything written in memory; meant for small texts.
class TextSink : public ISink {
public:
    bool open() override { return true; }
    void close() override {}
    int64_t write(const char* data, int64_t length) override;
    QByteArray bytes() const { return bytes_; }

private:
    QByteArray bytes_;
};
