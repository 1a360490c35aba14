#include "options/CFolderDialog.h"

#include "options/MorluxPathFilter.h"

#include <QApplication>
#include <QDir>

CFolderDialog::CFolderDialog(const MorluxPathFilter& filter, const QString& title, const QString& initialFolder,
                             QWidget* parent)
    : QFileDialog(parent, title), filter_(filter)
{
    setObjectName(QStringLiteral("folderChooser"));
    setFileMode(QFileDialog::Directory);
    setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog | QFileDialog::DontResolveSymlinks);
    setAcceptMode(QFileDialog::AcceptOpen);
    setLabelText(QFileDialog::Accept, tr("Choose"));
    setDirectory(initialFolder.isEmpty() ? QDir::rootPath() : initialFolder);
}

void CFolderDialog::accept()
{
    const QStringList chosen = selectedFiles();
    if (chosen.isEmpty())
        return;
    const QString path = chosen.first();
    if (!filter_.accept(path)) {
        QApplication::beep();
        setWindowTitle(windowTitle().section(QStringLiteral(" - "), 0, 0) + tr(" - this folder cannot be added"));
        return;
    }
    selectedPath_ = path;
    QFileDialog::accept();
}
