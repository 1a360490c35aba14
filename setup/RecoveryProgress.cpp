#include "setup/RecoveryProgress.h"

#include "foundation/state/EngineState.h"
#include "setup/SetupTexts.h"
#include "setup/StoreTask.h"

#include <QCoreApplication>
#include <QThread>

namespace {

// Runs the call on the application's (the windows') thread and waits for it.
void onWindowThread(const std::function<void()>& call)
{
    if (QThread::currentThread() == qApp->thread())
        call();
    else
        QMetaObject::invokeMethod(qApp, call, Qt::BlockingQueuedConnection);
}

}  // namespace

RecoveryProgress::RecoveryProgress(QWidget* owner, int64_t total)
{
    onWindowThread([this, owner] {
        dialog_ = new QProgressDialog(owner);
        dialog_->setObjectName(QStringLiteral("recoveryProgress"));
        dialog_->setWindowTitle(QString::fromLatin1(setuptext::kProgressTitle));
        dialog_->setLabelText(QString::fromLatin1(setuptext::kProgressLine));
        dialog_->setCancelButtonText(QString::fromLatin1(setuptext::kCancel));
        dialog_->setWindowModality(Qt::WindowModal);
        dialog_->setAutoClose(false);
        dialog_->setAutoReset(false);
        dialog_->setMinimumDuration(0);
        cancelConnection_ = QObject::connect(dialog_, &QProgressDialog::canceled, [this] { markCancelled(); });
    });
    reset(total);
    onWindowThread([this] {
        dialog_->show();
        QCoreApplication::processEvents();
    });
}

RecoveryProgress::~RecoveryProgress()
{
    const bool fedFromAnotherThread = QThread::currentThread() != qApp->thread();
    onWindowThread([this, fedFromAnotherThread] {
        if (!dialog_)
            return;
        QObject::disconnect(cancelConnection_);
        dialog_->hide();
        // A queued update may be running the window's events right now, this
        // removal among them (a modal progress dialog does so in setValue):
        // the window goes once that update is over.
        if (fedFromAnotherThread)
            dialog_->deleteLater();
        else
            delete dialog_.data();
    });
}

void RecoveryProgress::reset(int64_t total)
{
    done_ = 0;
    shown_ = 0;
    const auto low = static_cast<uint32_t>(static_cast<uint64_t>(total) & 0xFFFFFFFFu);
    total_ = low == 0 ? 100 : low;
    onWindowThread([this] {
        if (dialog_) {
            dialog_->setRange(0, 1000);
            dialog_->setValue(0);
        }
    });
}

void RecoveryProgress::tick(int64_t bytes)
{
    done_ += bytes;
    if (done_ > static_cast<int64_t>(total_))
        done_ %= total_;
    const int value = static_cast<int>(done_ * 1000 / total_);
    if (QThread::currentThread() != qApp->thread()) {
        // A download off the window's thread: the window is told, not waited
        // for, and the Cancel button's signal is what counts.
        StoreTask::signOfLife();
        if (value != shown_ && dialog_) {
            shown_ = value;
            QMetaObject::invokeMethod(dialog_.data(), [dialog = dialog_, value] {
                if (dialog)
                    dialog->setValue(value);
            }, Qt::QueuedConnection);
        }
        return;
    }
    if (dialog_)
        dialog_->setValue(value);
    QCoreApplication::processEvents();
    // The Cancel button signals; a cancel from elsewhere only shows here.
    if (dialog_ && dialog_->wasCanceled())
        markCancelled();
}

void RecoveryProgress::markCancelled()
{
    if (cancelled_.exchange(true))
        return;
    engineState().pause = true;
    if (dialog_)
        dialog_->setLabelText(QString::fromLatin1(setuptext::kProgressCancelled));
}

bool RecoveryProgress::isCancelled() const { return cancelled_; }
