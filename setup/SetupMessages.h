#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// The setup program's message boxes: modal, titled with the program's name.
// Each box's object name is "message" followed by what it says, so a
// test (or an accessibility tool) can tell them apart.
namespace setupmessages {
QMessageBox::StandardButton show(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                 QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                 QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
}  // namespace setupmessages
