#pragma once

#include "options/MorluxPathFilter.h"
#include "options/SheetPage.h"

#include <QList>

class DbConnection;
class QListWidget;
class QListWidgetItem;
class QPushButton;

// The "Protected Folders" page: the protected folders of the present
// volumes as a check list (ticked = selected), then unticked suggestions
// from the users' own data folders. "Add Folder" opens a chooser that takes
// only folders the service could protect and says why it refuses one. On OK
// the sheet writes the list back to dir_includes; folders inside other
// ticked folders, and second spellings of one folder, are removed after the
// user agreed.
class FolderPage : public SheetPage {
    Q_OBJECT
public:
    explicit FolderPage(QWidget* parent = nullptr);

    // Asks about ticked folders inside other ticked folders, when there are
    // any; false when the user did not agree. Writes nothing.
    bool confirmSave();
    // Writes the list into dir_includes inside the caller's transaction;
    // false with the reason when a row could not be written.
    bool writeRows(DbConnection& db, QString* failure);

    // Ticks the row of that folder (under any spelling) or adds it ticked.
    void checkOrAddFolder(const QString& path);
    void onAddFolder();

    QListWidget* list() const { return list_; }
    const MorluxPathFilter& pathFilter() const { return pathFilter_; }

    // Ticked rows that lie inside another ticked folder, and ticked rows
    // that name a folder an earlier ticked row names already.
    struct Redundant {
        QList<QListWidgetItem*> nested;
        QList<QListWidgetItem*> duplicates;
    };
    Redundant collectNestedFolders() const;

protected:
    bool load() override;

private:
    void addFolderRow(const QString& volid, const QString& path, bool checked);
    void suggestUserFolders(DbConnection& db);
    QListWidgetItem* rowOfFolder(const QString& resolved) const;
    void rebuildFilter();

    QListWidget* list_;
    QPushButton* addButton_;
    MorluxPathFilter pathFilter_;
};
