#pragma once

#include "foundation/streams/ISource.h"
#include "platform/StreamFile.h"

#include <QString>

class WaitTick;

// Reads a user's file for the backup: read-only, leaving its access time
// alone, and refusing (last error 32, nothing logged) while another process
// has it open for writing. The tick (not owned, may be null) hears every read.
class WinFileSource : public ISource {
public:
    explicit WinFileSource(const QString& path, WaitTick* tick = nullptr);
    // Reads a file the caller opened (and keeps open) from its start; every
    // pass over one file reads the same descriptor, so a file swapped in
    // between passes is never what gets stored.
    WinFileSource(int openedFd, WaitTick* tick);

    int64_t read(char* buffer, int64_t length) override;
    // The file's current size, -1 when it cannot be asked.
    int64_t size() override;
    bool open() override;
    void close() override;
    // The calling thread's last error at the time of the call.
    int32_t error() override;
    // Needs the file opened before; neither opens nor ticks.
    int64_t readFully(char* buffer, int64_t length) override;

private:
    [[noreturn]] void throwReadError();
    int fd() const { return borrowed_ >= 0 ? borrowed_ : file_.get(); }

    platform::UniqueFd file_;
    QString path_;
    WaitTick* tick_;
    int borrowed_ = -1;
};
