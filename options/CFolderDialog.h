#pragma once

#include <QFileDialog>
#include <QString>

class MorluxPathFilter;

// The folder chooser of the folder page: a directory-mode file dialog whose
// choice must pass the page's filter. A folder the filter rejects cannot be
// taken: the dialog says why and stays open. Run as root it changes no
// folder: nothing is renamed, deleted or made through it.
class CFolderDialog : public QFileDialog {
    Q_OBJECT
public:
    CFolderDialog(const MorluxPathFilter& filter, const QString& title, const QString& initialFolder,
                  QWidget* parent);

    // The chosen folder after the dialog was accepted.
    QString selectedPath() const { return selectedPath_; }

    void accept() override;

private:
    const MorluxPathFilter& filter_;
    QString selectedPath_;
};
