#include "options/OptionsMessages.h"

#include "options/OptionsTexts.h"

namespace optionsmessages {

QMessageBox::StandardButton show(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                 QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(icon, QString::fromLatin1(optionstext::kProgramName), text, buttons, parent);
    box.setObjectName(QStringLiteral("optionsMessage"));
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace optionsmessages
