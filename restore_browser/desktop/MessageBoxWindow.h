#pragma once

#include "shellkit/ShellSite.h"

#include <QDialog>

#include <map>

class QCheckBox;
class QPushButton;

// A module's message box as a window: the buttons, their order, the default,
// the check box and the alignment are the model's; every click, Enter,
// Escape and close goes to the model, and the window ends only when the model
// says it has. A box without a cancel button has no close button, and Escape
// does nothing.
class MessageBoxWindow : public QDialog {
    Q_OBJECT

public:
    MessageBoxWindow(const platform::MessageBoxView& view, platform::IMessageBoxController& controller,
                     QWidget* parent);

    // The button of a command id, or null.
    QPushButton* button(int commandId) const;
    QCheckBox* checkBox() const { return checkBox_; }

    // Runs the box until the model ends it.
    void run();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

public slots:
    void reject() override;

private:
    void endIfDone();

    platform::IMessageBoxController& controller_;
    std::map<int, QPushButton*> buttons_;
    QCheckBox* checkBox_ = nullptr;
};
