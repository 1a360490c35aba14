#pragma once

#include "foundation/WaitTick.h"
#include "shellkit/DataObject.h"
#include "shellkit/ShellSite.h"
#include "foundation/streams/BlowfishCipher.h"
#include "foundation/streams/ISink.h"
#include "foundation/streams/StoredObjectFormat.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>

// Collects what it is given; a close ends the attempt and the next open
// starts an empty one, as a file sink truncates its file.
class MemorySink : public ISink {
public:
    bool open() override
    {
        // A second open without a close in between keeps the bytes collected so far and is not
        // counted in opens.
        if (!opened_) {
            data.clear();
            opened_ = true;
            ++opens;
        }
        return true;
    }
    void close() override { opened_ = false; }
    int64_t write(const char* bytes, int64_t length) override
    {
        // A limit of 0 or more forces short writes: with acceptAtMost 3 and length 10, three bytes
        // are appended and 3 is returned. The default -1 means no limit.
        if (acceptAtMost >= 0 && length > acceptAtMost)
            length = acceptAtMost;
        data.append(bytes, length);
        total_ += length;
        return length;
    }

    QByteArray data;
    int opens = 0;
    int64_t acceptAtMost = -1;

private:
    bool opened_ = false;
};

class RecordingTick : public WaitTick {
public:
    void tick(int64_t bytes) override { ticked += bytes; }
    void reset(int64_t total) override
    {
        // Counting starts again at each reset, so ticked covers the bytes since the last one,
        // while resets keeps the totals in order.
        ticked = 0;
        resets.push_back(total);
    }
    int64_t ticked = 0;
    std::vector<int64_t> resets;
};

class RecordingProgressDialog : public platform::IProgressDialog {
public:
    platform::HRESULT start(platform::WindowHandle, uint32_t flags) override
    {
        startedWith = flags;
        ++starts;
        return startResult;
    }
    platform::HRESULT stop() override
    {
        ++stops;
        return platform::S_OK;
    }
    platform::HRESULT setTitle(const QString& text) override
    {
        title = text;
        return platform::S_OK;
    }
    platform::HRESULT setAnimation(int) override { return platform::S_OK; }
    platform::HRESULT setCancelMessage(const QString&) override { return platform::S_OK; }
    platform::HRESULT setLine(int line, const QString& text, bool compact) override
    {
        // The line number is used directly as the index, so it must lie between 0 and 3.
        lines[line] = text;
        compacted = compact;
        return platform::S_OK;
    }
    platform::HRESULT setProgress64(uint64_t d, uint64_t t) override
    {
        done = d;
        total = t;
        return platform::S_OK;
    }
    platform::HRESULT resetTimer() override
    {
        ++timerResets;
        return platform::S_OK;
    }
    bool hasUserCancelled() override { return cancelled; }

    platform::HRESULT startResult = platform::S_OK;
    uint32_t startedWith = 0;
    int starts = 0;
    int stops = 0;
    int timerResets = 0;
    QString title;
    QString lines[4];
    bool compacted = false;
    uint64_t done = 0;
    uint64_t total = 0;
    bool cancelled = false;
};

// A host site for tests: progress dialogs it records, message boxes
// answered by a script run against the controller.
class ScriptedSite : public platform::IShellSite {
public:
    using Script = std::function<void(const platform::MessageBoxView&, platform::IMessageBoxController&)>;

    platform::WindowHandle ownerWindow() override { return 7; }
    void browseInto(CNSEFolder&) override { ++browses; }
    void refreshView(CNSEFolder&) override { ++refreshes; }
    void notifyChange(platform::ChangeEvent, const QByteArray&) override {}
    void showMessageBox(const platform::MessageBoxView& view, platform::IMessageBoxController& controller) override
    {
        ++boxesShown;
        lastView = view;
        if (!scripts.empty()) {
            // The script is copied and taken off the queue before it runs, so a box shown from
            // inside a script gets the next one. With an empty queue the controller is left
            // untouched and the box has no answer.
            Script script = scripts.front();
            scripts.pop_front();
            script(view, controller);
        }
    }
    std::unique_ptr<platform::IProgressDialog> createProgressDialog() override
    {
        if (!canMakeProgress)
            return nullptr;
        auto dialog = std::make_unique<RecordingProgressDialog>();
        // The caller owns the dialog; this plain pointer is valid only until the caller destroys
        // it.
        lastProgress = dialog.get();
        return dialog;
    }
    bool openWithDefaultApplication(const QString& path) override
    {
        opened << path;
        return true;
    }
    QString typeNameOf(const QString&) override { return QStringLiteral("Document"); }
    platform::IconLocation iconOf(const QString&) override { return {}; }
    bool setClipboard(std::shared_ptr<platform::DataObject> data) override
    {
        clipboard = std::move(data);
        return true;
    }

    std::deque<Script> scripts;
    bool canMakeProgress = true;
    RecordingProgressDialog* lastProgress = nullptr;
    platform::MessageBoxView lastView;
    int boxesShown = 0;
    int browses = 0;
    int refreshes = 0;
    QStringList opened;
    std::shared_ptr<platform::DataObject> clipboard;
};

// Points the user's configuration folder (and with it the user's registry
// hive) at a temporary folder while it lives.
class TempUserConfig {
public:
    TempUserConfig()
    {
        // The old value is copied before setenv replaces it, because the pointer from getenv may
        // not outlive that call. The flag tells a variable that was unset from one that was set
        // but empty.
        if (const char* old = std::getenv("XDG_CONFIG_HOME"))
            previous_ = old, hadPrevious_ = true;
        ::setenv("XDG_CONFIG_HOME", dir_.path().toLocal8Bit().constData(), 1);
    }
    ~TempUserConfig()
    {
        if (hadPrevious_)
            ::setenv("XDG_CONFIG_HOME", previous_.constData(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }

private:
    QTemporaryDir dir_;
    QByteArray previous_;
    bool hadPrevious_ = false;
};

// The same size and seed give the same bytes again, so a test can rely on repeatable content.
inline QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(generator.bounded(256));
    return bytes;
}

// Text-like bytes that compress, so the zlib streams are of varied length.
inline QByteArray compressibleBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, '\0');
    // The literal has ten characters, matching the range 0 to 9 of bounded(10), so its terminating
    // zero is not picked.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = "abcdefgh \n"[generator.bounded(10)];
    return bytes;
}

// The zlib stream of the bytes, with the stored objects' settings.
inline QByteArray deflated(const QByteArray& plain)
{
    z_stream stream{};
    if (storedformat::initDeflate(&stream) != Z_OK)
        throw std::runtime_error("deflateInit");
    // deflateBound gives the largest size the stream can need, so one deflate call with Z_FINISH
    // can complete it.
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, plain.size())) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.constData()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // The stream's memory is released before the result is looked at, so the throw below leaks
    // nothing.
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.truncate(static_cast<qsizetype>(stream.total_out));
    return out;
}

// Zero-padded to whole blocks and encrypted.
inline QByteArray encrypted(const BlowfishCipher& cipher, QByteArray bytes)
{
    // 13 bytes get (8 - 5) % 8 = 3 zeros and become 16; 16 bytes get (8 - 0) % 8 = 0. Empty input
    // stays empty and never reaches the cipher.
    bytes.append((8 - bytes.size() % 8) % 8, '\0');
    if (!bytes.isEmpty())
        cipher.encryptBuffer(bytes.data(), bytes.size());
    return bytes;
}
