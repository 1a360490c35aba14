#pragma once

#include "shellkit/ShellSite.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class QLabel;
class QProgressBar;
class QPushButton;

// What a module's progress window shows; written by the thread that runs the
// module's operation, shown by the window on the user-interface thread.
struct ProgressState {
    std::mutex mutex;
    QString title;
    QString cancelMessage;
    QString lines[3];
    uint64_t done = 0;
    uint64_t total = 0;
    uint32_t flags = 0;
    bool timerReset = false;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> updatePending{false};
};

// The window: a title, three lines, a bar, the time left when asked for, and
// Cancel. Cancel (or the close button) only marks the state cancelled and
// shows the cancel message; the operation ends the window.
class ProgressWindow : public QDialog {
    Q_OBJECT

public:
    ProgressWindow(std::shared_ptr<ProgressState> state, QWidget* parent);

    // Copies the state onto the widgets.
    void update();
    QPushButton* cancelButton() const { return cancel_; }
    QString lineText(int line) const;
    int percent() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void cancel();
    QString timeLeft(uint64_t done, uint64_t total);

    std::shared_ptr<ProgressState> state_;
    QLabel* lines_[3] = {};
    QLabel* time_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QElapsedTimer clock_;
};

// The module's handle on one window. It may be called from any thread; the
// window lives on the user-interface thread and follows at the next turn of
// its event loop (at once when called there).
class ProgressHandle : public platform::IProgressDialog {
public:
    explicit ProgressHandle(QWidget* owner);
    ~ProgressHandle() override;

    platform::HRESULT start(platform::WindowHandle owner, uint32_t flags) override;
    platform::HRESULT stop() override;
    platform::HRESULT setTitle(const QString& title) override;
    platform::HRESULT setAnimation(int resourceId) override;
    platform::HRESULT setCancelMessage(const QString& text) override;
    platform::HRESULT setLine(int line, const QString& text, bool compactPath) override;
    platform::HRESULT setProgress64(uint64_t done, uint64_t total) override;
    platform::HRESULT resetTimer() override;
    bool hasUserCancelled() override;

private:
    void scheduleUpdate();
    void keepResponsive();

    QPointer<QWidget> owner_;
    std::shared_ptr<ProgressState> state_ = std::make_shared<ProgressState>();
    std::shared_ptr<QPointer<ProgressWindow>> window_ = std::make_shared<QPointer<ProgressWindow>>();
    QElapsedTimer sinceEvents_;
};
