/*
 * Runs a dialog for real, or in printed mode writes its title and text to standard output as one
 * tab-separated line and reports it as rejected without showing it.
 */
#include "context_menu/host/DialogSite.h"

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTextStream>

#include <cstdio>

namespace {

QString dialogText(QDialog& dialog)
{
    if (auto* box = qobject_cast<QMessageBox*>(&dialog))
        return box->text();
    QStringList lines;
    // The search covers nested widgets too, so labels inside layouts and group boxes are included.
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        if (!label->text().isEmpty())
            lines << label->text();
    }
    return lines.join(QLatin1String(" | "));
}

}  // namespace

int DialogSite::runModal(QDialog& dialog)
{
    if (!printed_)
        return dialog.exec();
    QTextStream out(stdout);
    out << "dialog\t" << dialog.windowTitle() << '\t' << dialogText(dialog) << Qt::endl;
    return QDialog::Rejected;
}
