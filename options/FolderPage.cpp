/*
 * Edits dir_includes as a check list of folders. load adds the stored rows, then unticked
 * suggestions, and builds the path filter from the ticked ones; the chooser uses that filter to
 * accept or refuse a folder. An item shows the full path but also carries the volume id and the
 * path after the drive, and these two name its database row. On saving, confirmSave asks about
 * nested folders, then writeRows sorts the rows again and hands each to the matching folderrows
 * call.
 */
#include "options/FolderPage.h"

#include "catalog/DbConnection.h"
#include "catalog/OptionsDatabase.h"
#include "catalog/SqlExec.h"
#include "foundation/MorluxException.h"
#include "foundation/PathHelpers.h"
#include "foundation/VolumeHelpers.h"
#include "options/CFolderDialog.h"
#include "options/FolderRows.h"
#include "options/OptionsMessages.h"
#include "options/OptionsTexts.h"
#include "options/UserFolders.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The stored key travels with the item, because the visible text depends on where the volume is
// mounted now and cannot replace it.
constexpr int kVolumeRole = Qt::UserRole;
constexpr int kPathRole = Qt::UserRole + 1;

// Rows are compared by resolved folder, so two spellings of one folder count as equal.
QString folderOf(const QListWidgetItem* item) { return resolvedFolder(item->text()); }

bool isChecked(const QListWidgetItem* item) { return item->checkState() == Qt::Checked; }

}  // namespace

FolderPage::FolderPage(QWidget* parent)
    : SheetPage(parent), list_(new QListWidget(this)), addButton_(new QPushButton(tr("Add Folder"), this))
{
    setObjectName(QStringLiteral("folderPage"));
    auto* intro = new QLabel(tr("Add folders to protection or remove folders from protection"), this);
    intro->setWordWrap(true);
    auto* group = new QGroupBox(tr("Protected Folders"), this);
    auto* groupLayout = new QVBoxLayout(group);
    list_->setObjectName(QStringLiteral("folderList"));
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    groupLayout->addWidget(list_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    addButton_->setObjectName(QStringLiteral("addFolder"));
    buttons->addWidget(addButton_);
    groupLayout->addLayout(buttons);
    pageLayout()->addWidget(intro);
    pageLayout()->addWidget(group, 1);
    setEditors({list_, addButton_});
    connect(addButton_, &QPushButton::clicked, this, &FolderPage::onAddFolder);
    connect(list_, &QListWidget::itemChanged, this, &FolderPage::rebuildFilter);
}

bool FolderPage::load()
{
    DbConnection db;
    if (!openOptionsDb(db, true))
        return false;
    const auto rows =
        selectRows(db, QStringLiteral("SELECT volid, path, selected FROM dir_includes ORDER BY selected DESC"));
    if (!rows)
        return false;
    // While rows go in, the list's signals do not reach rebuildFilter, so it is called once at the
    // end instead.
    const QSignalBlocker quiet(list_);
    for (const QVariantList& row : *rows)
        addFolderRow(row.value(0).toString(), row.value(1).toString(), row.value(2).toString() == QLatin1String("y"));
    try {
        // Comes after the stored rows, because a suggestion is checked against the list as it
        // stands.
        suggestUserFolders(db);
    } catch (const MorluxException&) {
        // No home folders: nothing to suggest.
    }
    rebuildFilter();
    return true;
}

void FolderPage::addFolderRow(const QString& volid, const QString& path, bool checked)
{
    const QString root = driveOfVolumeId(volid);
    if (root.isEmpty())
        return;  // not attached: neither shown nor touched by a save
    // Without the cut, root "/" and path "/srv/docs" would show as "//srv/docs"; with it, the
    // drive part is empty and the text is "/srv/docs".
    QString drive = root;
    if (drive.endsWith('/'))
        drive.chop(1);
    auto* item = new QListWidgetItem(drive + path);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setData(kVolumeRole, volid);
    item->setData(kPathRole, path);
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    // Ticked rows go on top, each above the one before: ticked A, ticked B and unticked C end up
    // as B, A, C.
    if (checked)
        list_->insertItem(0, item);
    else
        list_->addItem(item);
}

void FolderPage::suggestUserFolders(DbConnection& db)
{
    for (const QString& folder : userDataFolders(getKnownDir())) {
        if (rowOfFolder(folder))
            continue;
        const QString volid = volumeIdOf(driveRoot(folder));
        if (volid.isEmpty())
            continue;
        const QString path = pathAfterDrive(folder);
        // A stored row in any state rules the suggestion out, and so does Unknown, when the query
        // failed. A suggestion left unticked is not saved, as unselect finds no row for it and
        // writes nothing.
        if (folderrows::state(db, volid, path) == folderrows::RowState::Absent && !isInSelectedDir(db, volid, folder))
            addFolderRow(volid, path, false);
    }
}

// Expects a path that went through resolvedFolder; any other spelling may miss its row. Gives the
// first match from the top, or null.
QListWidgetItem* FolderPage::rowOfFolder(const QString& resolved) const
{
    for (int i = 0; i < list_->count(); ++i) {
        if (folderOf(list_->item(i)) == resolved)
            return list_->item(i);
    }
    return nullptr;
}

void FolderPage::rebuildFilter()
{
    pathFilter_.clear();
    for (int i = 0; i < list_->count(); ++i) {
        if (isChecked(list_->item(i)))
            pathFilter_.add(list_->item(i)->text());
    }
}

void FolderPage::onAddFolder()
{
    // Stays empty when the home folders cannot be found; the dialog then starts at the root
    // directory.
    QString start;
    try {
        start = getKnownDir();  // the users' home folders, where data folders usually are
    } catch (const MorluxException&) {
    }
    CFolderDialog dialog(pathFilter_, tr(optionstext::kChooserTitle), start, this);
    if (dialog.exec() == QDialog::Accepted)
        checkOrAddFolder(dialog.selectedPath());
}

void FolderPage::checkOrAddFolder(const QString& path)
{
    const QString folder = resolvedFolder(path);
    if (QListWidgetItem* row = rowOfFolder(folder)) {
        // A tick that changes sends itemChanged, which rebuilds the filter, so this branch needs
        // no call of its own.
        row->setCheckState(Qt::Checked);
        return;
    }
    const QString volid = volumeIdOf(driveRoot(folder));
    if (volid.isEmpty()) {
        optionsmessages::show(this, QMessageBox::Warning, tr(optionstext::kNothingAdded).arg(path));
        return;
    }
    addFolderRow(volid, pathAfterDrive(folder), true);
    // A row that arrives already ticked sends no itemChanged, so the filter must be rebuilt by
    // hand.
    rebuildFilter();
}

FolderPage::Redundant FolderPage::collectNestedFolders() const
{
    QList<QListWidgetItem*> checked;
    for (int i = 0; i < list_->count(); ++i) {
        if (isChecked(list_->item(i)))
            checked << list_->item(i);
    }
    Redundant redundant;
    for (int i = 0; i < checked.size(); ++i) {
        const QString folder = folderOf(checked[i]);
        bool duplicate = false;
        bool nested = false;
        for (int j = 0; j < checked.size(); ++j) {
            const QString other = folderOf(checked[j]);
            if (j == i)
                continue;
            // Only a later row counts as the duplicate: if rows 0, 2 and 5 name one folder, row 0
            // stays and rows 2 and 5 are listed.
            if (other == folder)
                duplicate = duplicate || j < i;
            else if (isUnder(other, folder))
                nested = true;
        }
        // Nested is tested first, so a row that is both appears in one list only and gets one
        // treatment in writeRows.
        if (nested)
            redundant.nested << checked[i];
        else if (duplicate)
            redundant.duplicates << checked[i];
    }
    return redundant;
}

bool FolderPage::confirmSave()
{
    // Only nested folders raise the question. Duplicates alone do not, since an earlier row goes
    // on naming the same folder.
    if (!writesOnSave() || collectNestedFolders().nested.isEmpty())
        return true;
    return optionsmessages::show(this, QMessageBox::NoIcon, tr(optionstext::kSubFolders),
                                 QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

bool FolderPage::writeRows(DbConnection& db, QString* failure)
{
    if (!writesOnSave())
        return true;
    // Worked out once before the loop, which changes the database but not the list. Unticked rows
    // are in neither group.
    const Redundant redundant = collectNestedFolders();
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        const QString volid = item->data(kVolumeRole).toString();
        const QString path = item->data(kPathRole).toString();
        bool ok = true;
        bool selecting = false;
        if (!isChecked(item))
            ok = folderrows::unselect(db, volid, path);
        else if (redundant.nested.contains(item))
            ok = folderrows::removeNested(db, volid, path);
        else if (redundant.duplicates.contains(item))
            ok = folderrows::removeDuplicate(db, volid, path);
        else {
            selecting = true;
            ok = folderrows::select(db, volid, path, item->text());
        }
        if (!ok) {
            // Only selecting needs the folder's file id, so it is asked for again to tell a folder
            // that cannot be opened from a failed statement. failure must point to a string. Rows
            // written before this one stay in the transaction for the caller to roll back.
            uint64_t frn = 0;
            *failure = selecting && !fileIdOf(item->text(), frn)
                           ? tr(optionstext::kFolderNotOpened).arg(item->text())
                           : tr(optionstext::kDatabaseNotWritten);
            return false;
        }
    }
    return true;
}
