#pragma once

#include "foundation/WaitTick.h"

#include <QPointer>
#include <QProgressDialog>

#include <atomic>
#include <cstdint>

class QWidget;

// The progress window of a recovery download: a modal progress dialog over
// the setup dialog, fed with the inflated bytes. Its Cancel sets the process's
// pause flag, which every transfer loop of the stores polls, so the download
// stops at once; whoever starts the next download clears the flag again.
// The download may run on another thread than the window's: the window is
// made, fed and removed on its own thread.
class RecoveryProgress : public WaitTick {
public:
    // total: the expected byte count (cut to 32 bits; 0 counts as 100).
    RecoveryProgress(QWidget* owner, int64_t total);
    ~RecoveryProgress() override;

    void tick(int64_t bytes) override;
    void reset(int64_t total) override;
    bool isCancelled() const;
    // The dialog, while it is shown (for tests and the owner).
    QProgressDialog* dialog() const { return dialog_; }

private:
    void markCancelled();

    QPointer<QProgressDialog> dialog_;
    QMetaObject::Connection cancelConnection_;
    uint32_t total_ = 100;
    int64_t done_ = 0;
    int shown_ = 0;
    std::atomic<bool> cancelled_{false};
};
