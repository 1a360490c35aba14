#include "options/OptionsMessages.h"

#include "options/OptionsTexts.h"
#include "setup/ProgramMessages.h"

namespace optionsmessages {

QMessageBox::StandardButton show(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                 QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    return showProgramMessage(parent, QString::fromLatin1(optionstext::kProgramName), QStringLiteral("optionsMessage"),
                              icon, text, buttons, defaultButton);
}

}  // namespace optionsmessages
