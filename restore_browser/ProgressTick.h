#pragma once

#include "foundation/WaitTick.h"

#include <QString>

#include <cstdint>

class CSHProgressWnd;

// Shows the bytes of a download as a percentage in a progress window, and
// turns the window's Cancel into the process's pause flag, which every copy
// loop of the process polls.
class ProgressTick : public WaitTick {
public:
    ProgressTick(CSHProgressWnd* window, int64_t total);

    void tick(int64_t bytes) override;
    void reset(int64_t total) override;
    void setLine(const QString& text, int line);
    bool isCancelled() const;

    uint32_t total() const { return total_; }
    int64_t done() const { return done_; }
    // The whole percentage shown for the current count.
    int percentage() const;

private:
    uint32_t total_ = 100;
    CSHProgressWnd* window_;
    int64_t done_ = 0;
};
