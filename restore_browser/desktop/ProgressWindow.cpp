/*
 * Shows the progress of an operation that may run on another thread. ProgressHandle writes texts
 * and numbers into a shared ProgressState under its mutex and then asks for an update, and
 * ProgressWindow copies that state onto its widgets on the user-interface thread. Cancelling
 * travels the other way: the window sets an atomic flag, which the operation reads through
 * hasUserCancelled. The window stays up after a cancel until the handle's stop removes it.
 */
#include "restore_browser/desktop/ProgressWindow.h"

#include "restore_browser/desktop/GuiThread.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>

using namespace platform;

ProgressWindow::ProgressWindow(std::shared_ptr<ProgressState> state, QWidget* parent)
    : QDialog(parent), state_(std::move(state))
{
    setObjectName(QStringLiteral("progressWindow"));
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    // The flags are read only while the window is built, so they must be in the state before that.
    if (!(state_->flags & PROGDLG_NOMINIMIZE))
        flags |= Qt::WindowMinimizeButtonHint;
    setWindowFlags(flags);
    setModal(state_->flags & PROGDLG_MODAL);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 12);
    auto* top = new QHBoxLayout;
    auto* animation = new QLabel(this);
    const QIcon icon = QIcon::fromTheme(QStringLiteral("folder-download"),
                                        style()->standardIcon(QStyle::SP_DialogSaveButton, nullptr, this));
    animation->setPixmap(icon.pixmap(32, 32));
    top->addWidget(animation, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    for (QLabel*& line : lines_) {
        line = new QLabel(this);
        line->setTextFormat(Qt::PlainText);
        line->setMinimumWidth(380);
        texts->addWidget(line);
    }
    top->addLayout(texts, 1);
    layout->addLayout(top);
    bar_ = new QProgressBar(this);
    // A thousand steps let the bar move by tenths of a percent; percent divides by ten, so 437
    // reads as 43.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setVisible(!(state_->flags & PROGDLG_NOPROGRESSBAR));
    layout->addWidget(bar_);
    auto* bottom = new QHBoxLayout;
    time_ = new QLabel(this);
    time_->setVisible(state_->flags & PROGDLG_AUTOTIME);
    bottom->addWidget(time_);
    bottom->addStretch(1);
    cancel_ = new QPushButton(tr("Cancel"), this);
    connect(cancel_, &QPushButton::clicked, this, &ProgressWindow::cancel);
    bottom->addWidget(cancel_);
    layout->addLayout(bottom);
    clock_.start();
    update();
}

QString ProgressWindow::lineText(int line) const { return line >= 1 && line <= 3 ? lines_[line - 1]->text() : QString(); }

int ProgressWindow::percent() const { return bar_->value() / 10; }

void ProgressWindow::update()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Cleared under the lock, before the state is read. A setter that still finds the flag set has
    // its values picked up by this pass, and one that finds it clear posts a new update, so the
    // last change is not lost.
    state_->updatePending = false;
    setWindowTitle(state_->title);
    if (state_->timerReset) {
        clock_.restart();
        state_->timerReset = false;
    }
    const bool cancelled = state_->cancelled;
    for (int i = 0; i < 3; ++i) {
        // Once cancelled, the window says so instead of the progress lines.
        const QString text = cancelled ? (i == 0 ? state_->cancelMessage : QString()) : state_->lines[i];
        // Long texts lose their middle, which keeps both ends of a path readable; the tool tip
        // holds the whole text.
        lines_[i]->setText(fontMetrics().elidedText(text, Qt::ElideMiddle, qMax(lines_[i]->width(), lines_[i]->minimumWidth())));
        lines_[i]->setToolTip(text);
    }
    const uint64_t total = state_->total;
    // Capping keeps the bar in range and the unsigned total - done in timeLeft from wrapping: 120
    // of 100 counts as 100.
    const uint64_t done = std::min(state_->done, total);
    bar_->setValue(total == 0 ? 0 : static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 1000.0));
    // isHidden reports only an explicit hide, so the label is also filled by the constructor's
    // update, before the window is shown.
    if (!time_->isHidden())
        time_->setText(timeLeft(done, total));
    cancel_->setEnabled(!cancelled);
}

// Assumes the rest goes at the average speed so far: 25 of 100 done after 10 seconds gives 10 * 75
// / 25 = 30 seconds left. With nothing done, no total or under two seconds elapsed there is no
// usable rate yet.
QString ProgressWindow::timeLeft(uint64_t done, uint64_t total)
{
    const qint64 elapsed = clock_.elapsed();
    if (done == 0 || total == 0 || elapsed < 2000)
        return tr("Calculating the time left...");
    const double left = static_cast<double>(elapsed) * static_cast<double>(total - done) / static_cast<double>(done) / 1000.0;
    if (left < 60)
        return tr("About %1 seconds left").arg(qMax(1, qRound(left)));
    return tr("About %1 minutes left").arg(qRound(left / 60));
}

void ProgressWindow::cancel()
{
    // Set before update, which then shows the cancel message and disables the button. update locks
    // the state's mutex itself, so it must not be held here.
    state_->cancelled = true;
    update();
}

void ProgressWindow::closeEvent(QCloseEvent* event)
{
    cancel();
    // Ignoring the event keeps the window open while the operation winds down.
    event->ignore();
}

// Escape arrives here in a dialog, and so it cancels without hiding the window.
void ProgressWindow::reject() { cancel(); }

ProgressHandle::ProgressHandle(QWidget* owner) : owner_(owner) { sinceEvents_.start(); }

ProgressHandle::~ProgressHandle() { stop(); }

HRESULT ProgressHandle::start(WindowHandle, uint32_t flags)
{
    {
        // The flags go in first because the window's constructor reads them.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->flags = flags;
    }
    bool shown = false;
    // The call waits for the function, which makes it valid to capture the local result by
    // reference.
    runOnGuiThread([&] {
        auto* window = new ProgressWindow(state_, owner_.data());
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->show();
        *window_ = window;
        shown = true;
    });
    return shown ? S_OK : E_FAIL;
}

HRESULT ProgressHandle::stop()
{
    const std::shared_ptr<QPointer<ProgressWindow>> window = window_;
    // With no window, because none was started or it was already stopped, there is nothing to do;
    // the destructor can therefore call stop again.
    if (!*window)
        return S_OK;
    // Clearing the shared pointer makes updates still in the queue do nothing. Deletion is
    // deferred because stop may run inside one of the window's own events.
    runOnGuiThread([window] {
        if (*window) {
            (*window)->hide();
            (*window)->deleteLater();
        }
        *window = nullptr;
    });
    return S_OK;
}

void ProgressHandle::scheduleUpdate()
{
    if (onGuiThread()) {
        if (*window_)
            (*window_)->update();
        keepResponsive();
        return;
    }
    // Many changes between two turns of the event loop share one queued update, so a fast
    // operation does not flood the queue.
    if (state_->updatePending.exchange(true))
        return;
    // The queued function owns a share of the pointer, so it can run even after the handle is
    // gone.
    const std::shared_ptr<QPointer<ProgressWindow>> window = window_;
    QMetaObject::invokeMethod(qApp, [window] {
        if (*window)
            (*window)->update();
    }, Qt::QueuedConnection);
}

// An operation run on the user-interface thread keeps the window painted
// and its Cancel pressable.
void ProgressHandle::keepResponsive()
{
    // Handles events at most about every 30 milliseconds, so frequent calls do not slow the
    // operation.
    if (sinceEvents_.elapsed() < 30)
        return;
    sinceEvents_.restart();
    QCoreApplication::processEvents();
}

HRESULT ProgressHandle::setTitle(const QString& title)
{
    {
        // The lock must end before scheduleUpdate, which on the user-interface thread calls update
        // directly, and that takes the same mutex.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->title = title;
    }
    scheduleUpdate();
    return S_OK;
}

// The window shows one picture for every operation.
HRESULT ProgressHandle::setAnimation(int) { return S_OK; }

HRESULT ProgressHandle::setCancelMessage(const QString& text)
{
    // No update is requested, since the text shows only after a cancel, and cancel refreshes the
    // window itself.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cancelMessage = text;
    return S_OK;
}

HRESULT ProgressHandle::setLine(int line, const QString& text, bool)
{
    // Lines are numbered from 1, while the array starts at 0.
    if (line < 1 || line > 3)
        return E_INVALIDARG;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->lines[line - 1] = text;
    }
    scheduleUpdate();
    return S_OK;
}

HRESULT ProgressHandle::setProgress64(uint64_t done, uint64_t total)
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->done = done;
        state_->total = total;
    }
    scheduleUpdate();
    return S_OK;
}

HRESULT ProgressHandle::resetTimer()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->timerReset = true;
    }
    scheduleUpdate();
    return S_OK;
}

bool ProgressHandle::hasUserCancelled()
{
    // Handling waiting events first lets a click on Cancel count in this very answer; on another
    // thread the flag alone is enough.
    if (onGuiThread())
        keepResponsive();
    return state_->cancelled;
}
