#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// The window programs' message boxes: the standard box, modal over the given
// window and titled with the program's name. The object name lets a test
// (or an accessibility tool) tell a program's boxes from others. The detail,
// when there is one, stands under the text (why it came to this).
QMessageBox::StandardButton showProgramMessage(QWidget* parent, const QString& programName, const QString& objectName,
                                               QMessageBox::Icon icon, const QString& text,
                                               QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                               QMessageBox::StandardButton defaultButton = QMessageBox::NoButton,
                                               const QString& detail = QString());
