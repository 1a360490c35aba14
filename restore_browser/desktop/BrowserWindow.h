#pragma once

#include "shellkit/NSEItem.h"
#include "restore_browser/desktop/DesktopSite.h"
#include "restore_browser/desktop/ItemListModel.h"
#include "shellkit/ShellModule.h"

#include <QMainWindow>

#include <functional>

class QLabel;
class QMenu;
class QStandardItem;
class QSplitter;
class QStandardItemModel;
class QTreeView;
class FolderNode;

// The desktop browser: the module found through its registration under My
// Computer, a folder tree on the left and the details list of the chosen
// folder on the right. Menus are the folder's own; the module's commands run
// on a thread of their own while the window waits, so its progress windows
// and questions stay live. Shown first, the window makes room for the tree's
// names and the list's columns.
class BrowserWindow : public QMainWindow {
    Q_OBJECT

public:
    BrowserWindow();
    ~BrowserWindow() override;

    // Loads the registered namespace of that name (any when empty); false
    // with error() set.
    bool open(const QString& rootName = {});
    QString error() const { return error_; }

    // Shows the folder of this path of display names below the root
    // ("Data (/mnt)/docs"); false when a step is not found.
    bool navigate(const QString& path);
    // The folder the list shows, and the path of display names to it.
    platform::Ref<CNSEFolder> currentFolder() const { return list_.folder(); }
    QString currentPath() const;

    QTreeView* tree() const { return treeView_; }
    QTreeView* list() const { return listView_; }
    ItemListModel& listModel() { return list_; }
    DesktopSite& site() { return site_; }

    // The menu the list shows for its selected rows (none: the folder's own
    // background menu), built as the right click builds it.
    QMenu* buildListMenu();
    // The menu the tree shows for a folder: its parent's menu for it.
    QMenu* buildTreeMenu(const QModelIndex& index);
    // Selects the rows of these display names.
    void selectRows(const QStringList& names);
    Selection selection() const;

    // Runs a verb of the current folder on the selection; false when one runs.
    bool runVerb(const QString& verb, const Selection& selection);
    bool busy() const { return busy_; }
    // Copies the selection into a folder chosen in a dialog.
    void copyToFolder();
    void refresh();

signals:
    void verbFinished(const QString& verb, bool result);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    FolderNode* nodeAt(const QModelIndex& index) const;
    void populate(FolderNode* node);
    void showFolder(FolderNode* node);
    void showFolder(const platform::Ref<CNSEFolder>& folder);
    bool navigateToIdList(const QByteArray& idList);
    void reloadList();
    void onChanged(const QByteArray& idList);
    void applyChange(const QByteArray& idList);
    void onActivated(const QModelIndex& index);
    void showListMenu(const QPoint& position);
    void showTreeMenu(const QPoint& position);
    void fillMenu(QMenu& menu, const platform::Ref<CNSEFolder>& folder, const Selection& selection,
                  bool withHostEntries);
    bool runFolderVerb(const platform::Ref<CNSEFolder>& folder, const QString& verb,
                       const Selection& selection);
    void setBusy(bool busy);
    void updateStatus();
    // First show: the window widens (as far as its screen allows) and the
    // panes are shared so that the tree and the columns show their texts;
    // what is still short comes off the Name column.
    void fitToContents();
    // Narrows the Name column (not below its minimum) until every column
    // fits a list this wide.
    void fitNameColumn(int viewportWidth);
    int nameColumnMinimum() const;

    // The module goes last: every object of it must be released before.
    platform::ShellModule module_;
    DesktopSite site_;
    platform::Ref<CNSEFolder> root_;
    ItemListModel list_;
    QStandardItemModel* treeModel_ = nullptr;
    QTreeView* treeView_ = nullptr;
    QTreeView* listView_ = nullptr;
    QSplitter* splitter_ = nullptr;
    bool fitted_ = false;
    QLabel* address_ = nullptr;
    QMenu* fileMenu_ = nullptr;
    QString error_;
    bool busy_ = false;
    QList<QByteArray> pendingChanges_;
};
