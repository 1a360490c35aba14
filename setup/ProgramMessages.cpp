/*
 * Puts up one message box and waits in a nested event loop for the answer.
 */
#include "setup/ProgramMessages.h"

QMessageBox::StandardButton showProgramMessage(QWidget* parent, const QString& programName, const QString& objectName,
                                               QMessageBox::Icon icon, const QString& text,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton defaultButton, const QString& detail)
{
    QMessageBox box(icon, programName, text, buttons, parent);
    box.setObjectName(objectName);
    if (!detail.isEmpty())
        box.setInformativeText(detail);
    // NoButton leaves the choice of the default to QMessageBox.
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    // The cast holds because the box has standard buttons only, and exec then returns the value of
    // the one pressed.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}
