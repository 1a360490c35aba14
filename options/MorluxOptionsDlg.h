#pragma once

#include <QDialog>

class DynamicFilePage;
class ExcludeFilePage;
class FolderPage;
class OptionsPage;
class QDialogButtonBox;
class QTabWidget;

// The options sheet: four pages in tabs (protected folders, limits,
// excluded types, dynamic types) with OK and Cancel. OK first asks every
// question the pages have, then saves all pages as one: either everything
// is saved or nothing, and a failure is shown with what was saved and why;
// the sheet then stays open with every page as the user left it. Cancel
// and the close box save nothing.
class MorluxOptionsDlg : public QDialog {
    Q_OBJECT
public:
    explicit MorluxOptionsDlg(QWidget* parent = nullptr);
    ~MorluxOptionsDlg() override;

    bool saveAll();
    // After a failed saveAll: what was saved and why the rest was not.
    QString failure() const { return failure_; }
    void accept() override;

    QTabWidget* tabs() const { return tabs_; }
    QDialogButtonBox* buttons() const { return buttons_; }
    FolderPage* folderPage() const { return folderPage_; }
    OptionsPage* optionsPage() const { return optionsPage_; }
    ExcludeFilePage* excludePage() const { return excludePage_; }
    DynamicFilePage* dynamicPage() const { return dynamicPage_; }

private:
    QTabWidget* tabs_;
    FolderPage* folderPage_;
    OptionsPage* optionsPage_;
    ExcludeFilePage* excludePage_;
    DynamicFilePage* dynamicPage_;
    QDialogButtonBox* buttons_;
    QString failure_;
};
