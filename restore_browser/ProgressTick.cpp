/*
 * Keeps a running byte count against a total and mirrors it in the progress window when there is
 * one. The count is not atomic: restore workers add to a counter of their own, and the walking
 * thread passes the difference to tick().
 */
#include "restore_browser/ProgressTick.h"

#include "foundation/state/EngineState.h"
#include "restore_browser/CSHProgressWnd.h"

ProgressTick::ProgressTick(CSHProgressWnd* window, int64_t total) : window_(window) { reset(total); }

void ProgressTick::reset(int64_t total)
{
    done_ = 0;
    const auto low = static_cast<uint32_t>(static_cast<uint64_t>(total) & 0xFFFFFFFFu);
    // Zero becomes 100 because percentage() divides by the total and tick() takes a remainder by
    // it.
    total_ = low == 0 ? 100 : low;
    if (!window_ || !window_->created())
        return;
    window_->total = total_;
    window_->dialog()->setProgress64(0, total_);
    window_->dialog()->resetTimer();
}

int ProgressTick::percentage() const
{
    int64_t done = done_;
    int64_t total = total_;
    // Larger values are compared in whole thousands: 1500 of 2000 counts as 1 of 2, giving 50.
    if (total > 1000) {
        done /= 1000;
        total /= 1000;
    }
    return static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

void ProgressTick::tick(int64_t bytes)
{
    done_ += bytes;
    // Past the total the count starts over, which keeps the percentage within 100: at a total of
    // 100, 130 becomes 30.
    if (done_ > static_cast<int64_t>(total_))
        done_ %= total_;
    if (!window_ || !window_->created())
        return;
    window_->SetLineText(2, QStringLiteral("Progress:   %1/100").arg(percentage()).left(256), false);
    window_->dialog()->setProgress64(static_cast<uint64_t>(done_), window_->total);
    if (window_->HasUserCancelled())
        engineState().pause = true;
}

void ProgressTick::setLine(const QString& text, int line)
{
    if (window_ && window_->created())
        window_->SetLineText(line, text, false);
}

bool ProgressTick::isCancelled() const { return window_ && window_->created() && window_->HasUserCancelled(); }
