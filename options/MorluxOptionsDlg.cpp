/*
 * Builds the tabbed sheet and carries out its OK button. accept() calls saveAll(), which first
 * puts the questions of the folder and options pages, then calls takeTypedType() on the two type
 * pages, and only then hands all four pages to SheetSave. A declined question or a failed save
 * leaves its reason in failure_, which accept() shows while the sheet stays open.
 */
#include "options/MorluxOptionsDlg.h"

#include "options/FileTypePage.h"
#include "options/FolderPage.h"
#include "options/OptionsMessages.h"
#include "options/OptionsPage.h"
#include "options/OptionsTexts.h"
#include "options/SheetSave.h"
#include "tray/TrayIconImage.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

MorluxOptionsDlg::MorluxOptionsDlg(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      tabs_(new QTabWidget(this)),
      folderPage_(new FolderPage),
      optionsPage_(new OptionsPage),
      excludePage_(new ExcludeFilePage),
      dynamicPage_(new DynamicFilePage),
      buttons_(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this))
{
    setObjectName(QStringLiteral("optionsSheet"));
    setWindowTitle(tr(optionstext::kCaption));
    setWindowIcon(trayIconImage());
    // The pages were made without a parent; addTab() gives them one, so they are deleted together
    // with the sheet.
    tabs_->addTab(folderPage_, tr("Protected Folders"));
    tabs_->addTab(optionsPage_, tr("Options"));
    tabs_->addTab(excludePage_, tr("Excluded Files"));
    tabs_->addTab(dynamicPage_, tr("Dynamic Files"));
    tabs_->setCurrentIndex(0);
    buttons_->button(QDialogButtonBox::Ok)->setText(tr(optionstext::kOk));
    buttons_->button(QDialogButtonBox::Cancel)->setText(tr(optionstext::kCancel));
    auto* layout = new QVBoxLayout(this);
    // Stretch 1 gives the tabs all the extra height, and the buttons keep theirs.
    layout->addWidget(tabs_, 1);
    layout->addWidget(buttons_);
    connect(buttons_, &QDialogButtonBox::accepted, this, &MorluxOptionsDlg::accept);
    connect(buttons_, &QDialogButtonBox::rejected, this, &MorluxOptionsDlg::reject);
    // The first page is loaded with the sheet; the others when first shown.
    folderPage_->ensureLoaded();
    resize(560, 520);
}

MorluxOptionsDlg::~MorluxOptionsDlg() = default;

bool MorluxOptionsDlg::saveAll()
{
    // Every question comes before anything is written, so that a "no"
    // leaves everything as it was.
    failure_.clear();
    if (!folderPage_->confirmSave()) {
        failure_ = tr(optionstext::kNothingSaved) + '\n' + tr(optionstext::kSubFoldersDeclined);
        return false;
    }
    if (!optionsPage_->confirmLimits()) {
        failure_ = tr(optionstext::kNothingSaved) + '\n' + tr(optionstext::kZeroVersionsDeclined);
        return false;
    }
    // Comes after both questions, so a declined one leaves the type pages untouched, and before
    // the save, which works on the pages as they are then.
    excludePage_->takeTypedType();
    dynamicPage_->takeTypedType();
    SheetSave save(*folderPage_, *optionsPage_, *excludePage_, *dynamicPage_);
    if (save.run())
        return true;
    failure_ = save.failure();
    return false;
}

void MorluxOptionsDlg::accept()
{
    if (saveAll()) {
        // The base class closes the sheet with the result Accepted, so this must run only after a
        // complete save.
        QDialog::accept();
        return;
    }
    // Without the base call the sheet stays open, and OK can be pressed again.
    optionsmessages::showWithReason(this, QMessageBox::Warning, tr(optionstext::kNotSaved), failure_);
}
