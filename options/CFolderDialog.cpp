/*
 * Lets the user pick a directory and holds the choice back until the filter agrees. accept runs on
 * each attempt: a refused folder brings a warning and leaves the dialog open, a good one is stored
 * before the base class closes it. The filter is kept by reference and must outlive the dialog.
 */
#include "options/CFolderDialog.h"

#include "options/MorluxPathFilter.h"
#include "options/OptionsMessages.h"
#include "options/OptionsTexts.h"

#include <QDir>

#include <unistd.h>

CFolderDialog::CFolderDialog(const MorluxPathFilter& filter, const QString& title, const QString& initialFolder,
                             QWidget* parent)
    : QFileDialog(parent, title), filter_(filter)
{
    setObjectName(QStringLiteral("folderChooser"));
    setFileMode(QFileDialog::Directory);
    setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog | QFileDialog::DontResolveSymlinks);
    // Run as root, the chooser would rename, delete and make any folder.
    setOption(QFileDialog::ReadOnly, ::geteuid() == 0);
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
        optionsmessages::showWithReason(this, QMessageBox::Warning, tr(optionstext::kFolderRefused),
                                        filter_.refusal(path));
        return;
    }
    // Stored only past the filter, so after a cancelled dialog selectedPath is still empty.
    selectedPath_ = path;
    QFileDialog::accept();
}
