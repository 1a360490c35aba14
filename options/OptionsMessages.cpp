/*
 * Both functions forward to showProgramMessage() with the same program name and object name, so
 * the options' boxes share one title and can be found under one name.
 */
#include "options/OptionsMessages.h"

#include "options/OptionsTexts.h"
#include "setup/ProgramMessages.h"

namespace optionsmessages {

namespace {

QString programName() { return QString::fromLatin1(optionstext::kProgramName); }
QString objectName() { return QStringLiteral("optionsMessage"); }

}  // namespace

QMessageBox::StandardButton show(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                 QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    return showProgramMessage(parent, programName(), objectName(), icon, text, buttons, defaultButton);
}

void showWithReason(QWidget* parent, QMessageBox::Icon icon, const QString& text, const QString& reason)
{
    // OK is the sole button, so there is no answer to hand back.
    showProgramMessage(parent, programName(), objectName(), icon, text, QMessageBox::Ok, QMessageBox::NoButton,
                       reason);
}

}  // namespace optionsmessages
