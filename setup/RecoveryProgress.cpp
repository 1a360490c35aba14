#include "setup/RecoveryProgress.h"

#include "foundation/state/EngineState.h"
#include "setup/SetupTexts.h"

#include <QCoreApplication>

RecoveryProgress::RecoveryProgress(QWidget* owner, int64_t total) : dialog_(new QProgressDialog(owner))
{
    dialog_->setObjectName(QStringLiteral("recoveryProgress"));
    dialog_->setWindowTitle(QString::fromLatin1(setuptext::kProgressTitle));
    dialog_->setLabelText(QString::fromLatin1(setuptext::kProgressLine));
    dialog_->setCancelButtonText(QString::fromLatin1(setuptext::kCancel));
    dialog_->setWindowModality(Qt::WindowModal);
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    dialog_->setMinimumDuration(0);
    QObject::connect(dialog_, &QProgressDialog::canceled, [this] { markCancelled(); });
    reset(total);
    dialog_->show();
    QCoreApplication::processEvents();
}

RecoveryProgress::~RecoveryProgress()
{
    if (dialog_) {
        dialog_->hide();
        delete dialog_.data();
    }
}

void RecoveryProgress::reset(int64_t total)
{
    done_ = 0;
    const auto low = static_cast<uint32_t>(static_cast<uint64_t>(total) & 0xFFFFFFFFu);
    total_ = low == 0 ? 100 : low;
    if (dialog_) {
        dialog_->setRange(0, 1000);
        dialog_->setValue(0);
    }
}

void RecoveryProgress::tick(int64_t bytes)
{
    done_ += bytes;
    if (done_ > static_cast<int64_t>(total_))
        done_ %= total_;
    if (dialog_)
        dialog_->setValue(static_cast<int>(done_ * 1000 / total_));
    QCoreApplication::processEvents();
    // The Cancel button signals; a cancel from elsewhere only shows here.
    if (dialog_ && dialog_->wasCanceled())
        markCancelled();
}

void RecoveryProgress::markCancelled()
{
    if (cancelled_)
        return;
    cancelled_ = true;
    engineState().pause = true;
    if (dialog_)
        dialog_->setLabelText(QString::fromLatin1(setuptext::kProgressCancelled));
}

bool RecoveryProgress::isCancelled() const { return cancelled_; }
