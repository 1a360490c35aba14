#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// The program's message boxes: the standard box titled with the program's
// name, shown modally over the given window.
namespace optionsmessages {
QMessageBox::StandardButton show(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                 QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                 QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);
// A message with, below it, what happened and why.
void showWithReason(QWidget* parent, QMessageBox::Icon icon, const QString& text, const QString& reason);
}  // namespace optionsmessages
