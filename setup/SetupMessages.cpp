/*
 * Builds one modal message box under the program's name and hands back the button that closed it.
 */
#include "setup/SetupMessages.h"

#include "setup/SetupTexts.h"

namespace setupmessages {

QMessageBox::StandardButton show(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                 QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(icon, QString::fromLatin1(setuptext::kProgramName), text, buttons, parent);
    box.setObjectName(QStringLiteral("setupMessage"));
    // With NoButton no default is set here, so Qt picks the default button itself.
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace setupmessages
