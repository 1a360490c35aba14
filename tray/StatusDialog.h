#pragma once

#include "foundation/state/EngineState.h"
#include "tray/TrayStatus.h"

#include <QDialog>
#include <QTimer>

class QLabel;

// "Tarvik Status": the protected files and sizes and the service's current
// status, read from the statistics file when it opens and every 10 seconds.
// Modeless; it deletes itself when closed.
class StatusDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kWaiting = "Waiting for data";

    explicit StatusDialog(QWidget* parent = nullptr);

    // Reads the file; an unreadable file leaves the window as it was.
    void loadStatusWindow();
    void fillStatusWindow(const TrayStatus& status);

protected:
    void done(int result) override;

private:
    void onTimer();

    StatusRecord record_;
    int tick_ = 0;
    QTimer timer_;
    QLabel* files_;
    QLabel* stored_;
    QLabel* size_;
    QLabel* heading_;
    QLabel* status_;
};
