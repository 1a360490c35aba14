/*
 * Drives a two-pane browser over the objects of a loaded module: a tree whose folders are listed
 * on demand, and a details list for one chosen folder. Control mostly passes through the tree's
 * signals: making a row current calls showFolder, expanding one calls populate, and the navigation
 * methods lean on both. Verbs run on a worker thread while busy_ turns further commands away, and
 * their result comes back as a queued call that ends in verbFinished. Change notices are gathered
 * in pendingChanges_, then the touched branches of the tree are listed again before the list is.
 * Apart from open, the methods find an empty tree until open has succeeded.
 */
#include "restore_browser/desktop/BrowserWindow.h"

#include "shellkit/ItemIdFrame.h"
#include "shellkit/Registration.h"
#include "restore_browser/desktop/ItemIcons.h"
#include "restore_browser/desktop/ItemOrder.h"
#include "tray/TrayIconImage.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <unistd.h>

using namespace platform;

// One folder of the tree, with the module's object behind it. Its children
// are listed when it is first expanded.
class FolderNode : public QStandardItem {
public:
    // The texts and the icon are read through folder_, since the parameter has been moved from by
    // the time the body runs.
    explicit FolderNode(Ref<CNSEFolder> folder) : folder_(std::move(folder))
    {
        setText(folder_->GetDisplayName(SHGDN_INFOLDER));
        setIcon(iconForItem(folder_->GetIconLocation(), true, QApplication::style()));
        setEditable(false);
        setToolTip(folder_->GetInfoTip().trimmed());
        // Not known before it is listed: the expander shows until then.
        appendRow(new QStandardItem);
    }
    const Ref<CNSEFolder>& folder() const { return folder_; }
    // Set by populate and taken back by applyChange, which also puts the blank child row back so
    // that the node can be expanded, and thus listed, again.
    bool populated = false;

private:
    // Keeps the module's object alive as long as the row exists, which is why the tree is cleared
    // before the module may unload.
    Ref<CNSEFolder> folder_;
};

namespace {

constexpr int kDefaultSortColumn = 0;
constexpr int kNameColumnFloor = 220;
// Also the floor of the share below: a window 400 wide would give the tree 160 at 40 percent, so
// 200 is used instead.
constexpr int kTreeFloor = 200;
constexpr int kFrameAllowance = 20;
constexpr int kTreeSharePercent = 40;

}  // namespace

// The models are set before the signals are connected, because a view gets its selection model
// from setModel and a later call would replace it, leaving the connections on the old one.
BrowserWindow::BrowserWindow() : site_(this)
{
    setWindowTitle(tr("Morlux Tarvik"));
    setWindowIcon(trayIconImage());
    resize(960, 560);
    chooseIconTheme();

    treeModel_ = new QStandardItemModel(this);
    treeView_ = new QTreeView;
    treeView_->setObjectName(QStringLiteral("folderTree"));
    treeView_->setModel(treeModel_);
    treeView_->setHeaderHidden(true);
    // Long names (a volume's mount point) scroll rather than being cut.
    treeView_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    treeView_->header()->setStretchLastSection(false);
    treeView_->setContextMenuPolicy(Qt::CustomContextMenu);
    listView_ = new QTreeView;
    listView_->setObjectName(QStringLiteral("detailsList"));
    listView_->setModel(&list_);
    listView_->setRootIsDecorated(false);
    listView_->setItemsExpandable(false);
    listView_->setUniformRowHeights(true);
    listView_->setAllColumnsShowFocus(true);
    listView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    listView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    listView_->setContextMenuPolicy(Qt::CustomContextMenu);
    listView_->setSortingEnabled(true);
    // showFolder reads this indicator back for each folder it lists, so the order the user picks
    // by a click on the header carries over to the next folder.
    listView_->header()->setSortIndicator(kDefaultSortColumn, Qt::AscendingOrder);
    listView_->header()->setStretchLastSection(false);
    // A name too long for its column keeps its start and its end (a
    // volume's mount point).
    listView_->setTextElideMode(Qt::ElideMiddle);

    address_ = new QLabel;
    address_->setObjectName(QStringLiteral("address"));
    address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    address_->setContentsMargins(6, 4, 6, 4);
    splitter_ = new QSplitter;
    splitter_->addWidget(treeView_);
    splitter_->addWidget(listView_);
    splitter_->setStretchFactor(1, 3);
    // Provisional widths: fitToContents shares the room out anew at the first show, when the
    // contents are known.
    splitter_->setSizes({280, 720});
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(address_);
    layout->addWidget(splitter_, 1);
    setCentralWidget(central);

    // The File menu is the selection's own menu, as the right click shows it.
    fileMenu_ = menuBar()->addMenu(tr("&File"));
    // Filled anew each time it opens, since the entries depend on the folder and the rows selected
    // at that moment. Clearing it deletes the actions of the last time.
    connect(fileMenu_, &QMenu::aboutToShow, this, [this] {
        fileMenu_->clear();
        fillMenu(*fileMenu_, list_.folder(), selection(), true);
        fileMenu_->addSeparator();
        fileMenu_->addAction(tr("&Close"), QKeySequence::Close, this, &QWidget::close);
    });
    QMenu* view = menuBar()->addMenu(tr("&View"));
    view->addAction(tr("&Refresh"), QKeySequence::Refresh, this, &BrowserWindow::refresh);

    connect(treeView_, &QTreeView::expanded, this, [this](const QModelIndex& index) { populate(nodeAt(index)); });
    // An invalid index, as when the tree is emptied, becomes a null node, which showFolder
    // ignores; the list then keeps its folder.
    connect(treeView_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& index) { showFolder(nodeAt(index)); });
    connect(treeView_, &QWidget::customContextMenuRequested, this, &BrowserWindow::showTreeMenu);
    connect(listView_, &QAbstractItemView::activated, this, &BrowserWindow::onActivated);
    connect(listView_, &QWidget::customContextMenuRequested, this, &BrowserWindow::showListMenu);
    connect(listView_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &BrowserWindow::updateStatus);
    // Queued because the site may be called from the worker thread of a running verb, while the
    // tree and the list may be touched on the GUI thread alone. It also lets the module's call
    // return before its folders are listed again.
    connect(&site_, &DesktopSite::browseRequested, this, [this](const QByteArray& idList) { navigateToIdList(idList); },
            Qt::QueuedConnection);
    connect(&site_, &DesktopSite::changed, this, &BrowserWindow::onChanged, Qt::QueuedConnection);
}

BrowserWindow::~BrowserWindow()
{
    // Every reference into the module goes before the module may unload.
    listView_->setModel(nullptr);
    list_.clear();
    treeModel_->clear();
    root_.reset();
}

// The first registered entry that has a module path and the wanted name decides. When its module
// fails to load or gives no root folder, the search ends there with the module's error; later
// entries are not tried.
bool BrowserWindow::open(const QString& rootName)
{
    for (const RegisteredNamespace& entry : registeredNamespaces(NamespaceLocation::MyComputer)) {
        if (entry.modulePath.isEmpty() || (!rootName.isEmpty() && entry.name != rootName))
            continue;
        if (!module_.load(entry.modulePath)) {
            error_ = module_.error();
            return false;
        }
        root_ = module_.create<CNSEFolder>(entry.clsid, IID_INSEFolder);
        if (!root_) {
            error_ = module_.error();
            return false;
        }
        // The site is set before the root is listed for the first time, so that the folder can
        // already reach it while it lists.
        root_->SetSite(&site_);
        setWindowTitle(entry.name);
        auto* node = new FolderNode(root_);
        // Replaces the folder's own display name, so the root row reads like the window title,
        // which currentPath uses for the root.
        node->setText(entry.name);
        treeModel_->appendRow(node);
        // Making the root current fills the list through currentChanged, and expanding it fills
        // the first level of the tree through expanded.
        treeView_->setCurrentIndex(node->index());
        treeView_->expand(node->index());
        return true;
    }
    error_ = rootName.isEmpty() ? tr("No restore browser is registered.") + QStringLiteral("\n\n") +
                                      tr("Register it as root: MorluxNSEHost register")
                                : tr("No registered folder is named %1.").arg(rootName);
    return false;
}

// The cast is unchecked: it holds for rows made from a FolderNode, not for the blank row below a
// folder that has not been listed.
FolderNode* BrowserWindow::nodeAt(const QModelIndex& index) const
{
    return index.isValid() ? static_cast<FolderNode*>(treeModel_->itemFromIndex(index)) : nullptr;
}

void BrowserWindow::populate(FolderNode* node)
{
    if (!node || node->populated)
        return;
    // Marked before the listing, so that a nested call for the same node stops at the check above.
    node->populated = true;
    node->removeRows(0, node->rowCount());
    std::vector<Ref<CNSEItem>> children;
    node->folder()->listChildren(SHCONTF_FOLDERS, children);
    std::vector<Ref<CNSEItem>> folders;
    for (const Ref<CNSEItem>& child : children) {
        // The cast to CNSEFolder below rests on this check; the flag passed to listChildren is not
        // relied on for it.
        if (child->isFolder())
            folders.push_back(child);
    }
    stableOrder(folders, [](const Ref<CNSEItem>& a, const Ref<CNSEItem>& b) { return a->CompareTo(*b, 0) < 0; });
    for (const Ref<CNSEItem>& child : folders)
        node->appendRow(new FolderNode(Ref<CNSEFolder>(static_cast<CNSEFolder*>(child.get()))));
}

void BrowserWindow::showFolder(FolderNode* node)
{
    if (node)
        showFolder(node->folder());
}

void BrowserWindow::showFolder(const Ref<CNSEFolder>& folder)
{
    // Listed again: the rows chosen before stay chosen.
    QStringList chosen;
    // Compares the objects, not their id lists: another object for the same folder counts as a new
    // folder and starts with no row chosen.
    if (list_.folder().get() == folder.get()) {
        for (const QModelIndex& index : listView_->selectionModel()->selectedRows())
            chosen << list_.data(index, Qt::DisplayRole).toString();
    }
    std::vector<Ref<CNSEItem>> children;
    folder->listChildren(SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, children);
    list_.setFolder(folder, children);
    if (!chosen.isEmpty())
        selectRows(chosen);
    const QHeaderView* header = listView_->header();
    list_.sort(header->sortIndicatorSection(), header->sortIndicatorOrder());
    for (int column = 0; column < list_.columnCount(); ++column)
        listView_->resizeColumnToContents(column);
    // Contents 150 wide still get a Name column of 220, while a wider column keeps its width.
    listView_->setColumnWidth(0, qMax(listView_->columnWidth(0), kNameColumnFloor));
    // Before the first show the viewport has no meaningful width yet; fitToContents then does this
    // step with the width it works out.
    if (fitted_)
        fitNameColumn(listView_->viewport()->width());
    address_->setText(currentPath());
    updateStatus();
}

void BrowserWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Once only, so that a size the user has given the window is kept when it is hidden and shown
    // again.
    if (!fitted_) {
        fitted_ = true;
        fitToContents();
    }
}

// A column already narrower than the floor is its own minimum, so narrowing never widens it. With
// a header hint of 90, a column of 300 may shrink to 220, and one of 180 stays at 180.
int BrowserWindow::nameColumnMinimum() const
{
    return qMin(listView_->columnWidth(0), qMax(listView_->header()->sectionSizeHint(0), kNameColumnFloor));
}

void BrowserWindow::fitToContents()
{
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, listView_);
    const int handle = splitter_->handleWidth();
    // sizeHintForColumn is protected in QTreeView, public in its base.
    const int treeNeed = static_cast<QAbstractItemView*>(treeView_)->sizeHintForColumn(0) +
                         2 * treeView_->frameWidth() + scrollBar;
    const int listChrome = 2 * listView_->frameWidth() + scrollBar;
    const int listNeed = listView_->header()->length() + listChrome;
    // The list keeps at least the widths its folder gives its columns, so
    // that folders with longer texts than the first still fit.
    int given = 0;
    for (int column = 0; column < list_.columnCount(); ++column)
        given += list_.widthCharacters(column);
    // The first term is what the list needs once its Name column has shrunk to the minimum: a need
    // of 900 with a Name column of 400 and a minimum of 220 leaves 720. The second is the room for
    // the model's widths in characters.
    const int listLeast = qMax(listNeed - (listView_->columnWidth(0) - nameColumnMinimum()),
                               given * listView_->fontMetrics().averageCharWidth() + listChrome);
    int room = width();
    if (const QScreen* shown = screen()) {
        // The frame is not always known before the window manager has framed
        // the window: a border's worth is kept free all the same.
        const int frame = qMax(kFrameAllowance, frameGeometry().width() - width());
        const QRect area = shown->availableGeometry();
        // The window grows but never shrinks here. A need of 1300 on a screen 1280 wide, less a
        // frame of 20, gives 1260.
        room = qMax(room, qMin(treeNeed + handle + listNeed, area.width() - frame));
        if (room > width()) {
            resize(room, height());
            // Slides the window left when its new right edge would leave the screen, though not
            // past the left edge. At x 800 with a room of 1200, a frame of 20 and a right edge at
            // 1919, it moves to 699.
            if (x() + room + frame > area.right())
                move(qMax(area.left(), area.right() - room - frame), y());
        }
    }
    // The tree never takes more than its share: the list is the window's work.
    const int treeMost = qMax(kTreeFloor, room * kTreeSharePercent / 100);
    // The tree gets the least of its need, its share and what the list can spare, but no less than
    // the smaller of its need and 200. With a room of 960, a need of 500, a handle of 5 and a list
    // minimum of 700, the limits are 500, 384 and 255, so it gets 255. A list minimum of 800 would
    // leave 155, and the floor of 200 wins.
    const int tree = qMax(qMin(treeNeed, kTreeFloor), std::min({treeNeed, treeMost, room - handle - listLeast}));
    splitter_->setSizes({tree, room - handle - tree});
    // The width is worked out from the sizes just set rather than read from the viewport, which
    // may not have been laid out yet.
    fitNameColumn(room - handle - tree - listChrome);
}

// Takes the whole overflow from the Name column, down to its minimum. Columns 800 wide in a
// viewport of 700 call for 100 less: a Name column of 300 with a minimum of 220 stops at 220, and
// the remaining 20 are scrolled.
void BrowserWindow::fitNameColumn(int viewportWidth)
{
    const int overflow = listView_->header()->length() - viewportWidth;
    if (overflow > 0)
        listView_->setColumnWidth(0, qMax(nameColumnMinimum(), listView_->columnWidth(0) - overflow));
}

// Climbs by parentFolder and stops at the root, which has no parent; the window title stands in
// for it. navigate takes its path without this first name.
QString BrowserWindow::currentPath() const
{
    QStringList names;
    for (CNSEItem* item = list_.folder().get(); item && item->parentFolder(); item = item->parentFolder())
        names.prepend(item->GetDisplayName(SHGDN_INFOLDER));
    names.prepend(windowTitle());
    return names.join('/');
}

bool BrowserWindow::navigate(const QString& path)
{
    // No root row means that open has not succeeded. The same check guards navigateToIdList and
    // applyChange, which also start from item 0.
    if (treeModel_->rowCount() == 0)
        return false;
    auto* node = static_cast<FolderNode*>(treeModel_->item(0));
    QString rest = path;
    // Names may hold '/' (a volume's mount point): each step takes the
    // longest child name the rest starts with.
    while (!rest.isEmpty()) {
        // Lists the folder without waiting for an expansion, so the children walked next are
        // FolderNodes and not the blank row.
        populate(node);
        FolderNode* next = nullptr;
        for (int row = 0; row < node->rowCount(); ++row) {
            auto* child = static_cast<FolderNode*>(node->child(row));
            const QString name = child->text();
            // A name must match up to the end or up to a '/', so "Data" does not match "Database".
            // With children "a" and "a/b", the path "a/b/c" takes "a/b" and leaves "c".
            if ((rest == name || rest.startsWith(name + '/')) && (!next || name.size() > next->text().size()))
                next = child;
        }
        if (!next)
            return false;
        treeView_->expand(node->index());
        node = next;
        // Drops the name and the '/' after it. When the name was all that was left, the position
        // lies past the end and mid gives an empty string, which ends the loop.
        rest = rest.mid(node->text().size() + 1);
    }
    // The list follows through currentChanged. An empty path comes straight here and chooses the
    // root.
    treeView_->setCurrentIndex(node->index());
    return true;
}

// Walks the tree one list element at a time, comparing ids rather than display names, so equal or
// changed names do not matter. A list with no elements leads to the root.
bool BrowserWindow::navigateToIdList(const QByteArray& idList)
{
    const std::optional<std::vector<QByteArrayView>> elements = splitItemIdList(idList);
    if (!elements || treeModel_->rowCount() == 0)
        return false;
    auto* node = static_cast<FolderNode*>(treeModel_->item(0));
    for (const QByteArrayView element : *elements) {
        populate(node);
        FolderNode* next = nullptr;
        for (int row = 0; row < node->rowCount() && !next; ++row) {
            auto* child = static_cast<FolderNode*>(node->child(row));
            if (child->folder()->itemId() == element)
                next = child;
        }
        if (!next) {
            // Not in the tree (a folder the tree does not list): shown
            // in the list all the same.
            const Ref<CNSEItem> item = root_->bindToIdList(idList);
            if (!item || !item->isFolder())
                return false;
            // The tree's current row stays where it was, so from here on the tree and the list may
            // show different folders.
            showFolder(Ref<CNSEFolder>(static_cast<CNSEFolder*>(item.get())));
            return true;
        }
        treeView_->expand(node->index());
        node = next;
    }
    // Choosing the row that is already current sends no signal, so the list must be filled
    // directly. This is also the way back when the list shows a folder missing from the tree.
    if (treeView_->currentIndex() == node->index())
        showFolder(node);
    else
        treeView_->setCurrentIndex(node->index());
    return true;
}

void BrowserWindow::reloadList()
{
    // The local reference keeps the folder alive while showFolder hands the model its new
    // contents.
    if (const Ref<CNSEFolder> folder = list_.folder())
        showFolder(folder);
}

// A module sends several notices for one change: they are taken together at
// the next turn of the event loop.
void BrowserWindow::onChanged(const QByteArray& idList)
{
    if (!pendingChanges_.contains(idList))
        pendingChanges_ << idList;
    // Notices that arrive before the timer fires join the list and are handled by the same turn.
    if (pendingChanges_.size() == 1)
        QTimer::singleShot(0, this, [this] {
            // The list is emptied before the first change is applied, so notices that come in
            // meanwhile start a new round instead of altering the one being walked.
            for (const QByteArray& changed : std::exchange(pendingChanges_, {}))
                applyChange(changed);
        });
}

// The folder whose listing changed is listed again, with every folder below
// it that the tree had listed; the list follows when it shows one of them.
void BrowserWindow::applyChange(const QByteArray& idList)
{
    // Read before any row is removed: when the current row goes, the view can choose another one,
    // and the list would then show that folder.
    const QByteArray current = list_.folder() ? list_.folder()->absoluteIdList() : QByteArray();
    // Cuts the two-byte terminator that ends an item id list, so that the rest is a prefix of the
    // lists of all folders below. A list of 20 bytes gives a prefix of 18, and a bare terminator
    // gives an empty prefix that matches any folder.
    const QByteArray changedPrefix = idList.left(idList.size() - 2);
    std::function<void(FolderNode*)> relist = [&](FolderNode* node) {
        const QByteArray own = node->folder()->absoluteIdList();
        if (own.startsWith(changedPrefix) && node->populated) {
            node->populated = false;
            node->removeRows(0, node->rowCount());
            node->appendRow(new QStandardItem);
            // A node that is still expanded gets no new expanded signal, so its children are
            // listed here; a collapsed one waits for its next expansion.
            if (treeView_->isExpanded(node->index()))
                populate(node);
            return;
        }
        for (int row = 0; row < node->rowCount(); ++row) {
            // A folder not yet listed has a plain blank row as its child, which the checked cast
            // skips.
            if (auto* child = dynamic_cast<FolderNode*>(node->child(row)))
                relist(child);
        }
    };
    if (treeModel_->rowCount() > 0)
        relist(static_cast<FolderNode*>(treeModel_->item(0)));
    // Going back to the folder shown before also expands the path down to it again, as the nodes
    // just made start collapsed. If that folder can no longer be reached, what the list holds now
    // is listed again.
    if (!current.isEmpty() && !navigateToIdList(current))
        reloadList();
    else if (current.startsWith(changedPrefix))
        reloadList();
}

void BrowserWindow::refresh()
{
    const QByteArray root = root_ ? root_->absoluteIdList() : QByteArray();
    // The root's own list makes the whole tree match. Without a root, the two zero bytes are an
    // empty id list, which applyChange accepts.
    applyChange(root.isEmpty() ? QByteArray(2, '\0') : root);
}

Selection BrowserWindow::selection() const
{
    Selection selected;
    QModelIndexList rows = listView_->selectionModel()->selectedRows();
    // The selection model gives no promise of row order, so the rows are sorted for verbs to
    // receive the items as the list shows them.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& index : rows)
        selected.push_back(list_.item(index.row()));
    return selected;
}

// Replaces the present selection; a name the list does not hold is passed over. Whole rows are
// selected because selectedRows, which selection relies on, reports a row only when all its
// columns are selected.
void BrowserWindow::selectRows(const QStringList& names)
{
    listView_->selectionModel()->clearSelection();
    for (const QString& name : names) {
        const int row = list_.rowOf(name);
        if (row >= 0)
            listView_->selectionModel()->select(list_.index(row, 0),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

void BrowserWindow::onActivated(const QModelIndex& index)
{
    const Ref<CNSEItem> item = list_.item(index.row());
    if (!item || busy_)
        return;
    // A folder opens in the window; a file with the module's Open.
    if (item->isFolder())
        navigateToIdList(item->absoluteIdList());
    else
        runVerb(QStringLiteral("open"), Selection{item});
}

// Appends the entries the folder offers for the selection, an empty selection standing for its
// background menu. A null folder adds nothing.
void BrowserWindow::fillMenu(QMenu& menu, const Ref<CNSEFolder>& folder, const Selection& selection,
                             bool withHostEntries)
{
    if (!folder)
        return;
    const Menu built = folder->contextMenu(selection);
    bool copyEnabled = false;
    for (const Menu::Entry& entry : built.entries()) {
        if (entry.isSeparator()) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(entry.caption);
        action->setEnabled(entry.enabled);
        action->setStatusTip(entry.helpText);
        action->setData(entry.verb);
        if (entry.isDefault) {
            QFont bold = action->font();
            bold.setBold(true);
            action->setFont(bold);
            menu.setDefaultAction(action);
        }
        if (entry.verb == QLatin1String("Copy"))
            copyEnabled = entry.enabled;
        const QString verb = entry.verb;
        // The handler holds its own references to the folder and the items, so the command acts on
        // what the menu was built for even if the list has moved on.
        connect(action, &QAction::triggered, this,
                [this, folder, verb, selection] { runFolderVerb(folder, verb, selection); });
    }
    if (withHostEntries && !selection.empty()) {
        menu.addSeparator();
        QAction* copyTo = menu.addAction(tr("Copy To &Folder..."), this, &BrowserWindow::copyToFolder);
        copyTo->setObjectName(QStringLiteral("copyToFolder"));
        // copyToFolder works on the list's selection, so the entry is usable only in a menu of the
        // list's own folder, and only where the module offers its Copy verb enabled.
        copyTo->setEnabled(copyEnabled && folder.get() == list_.folder().get());
        copyTo->setStatusTip(tr("Copy the selected items to a folder you choose"));
    }
}

// The menu deletes itself when it closes. popup returns while the menu is still open, so it could
// not live on the caller's stack.
QMenu* BrowserWindow::buildListMenu()
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("itemMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    fillMenu(*menu, list_.folder(), selection(), true);
    return menu;
}

void BrowserWindow::showListMenu(const QPoint& position)
{
    if (busy_)
        return;
    // A click on empty space is the folder's background menu.
    if (!listView_->indexAt(position).isValid())
        listView_->clearSelection();
    // Built after the selection may have been cleared, since buildListMenu reads it. The position
    // is in viewport coordinates, so the viewport maps it to the screen.
    buildListMenu()->popup(listView_->viewport()->mapToGlobal(position));
}

QMenu* BrowserWindow::buildTreeMenu(const QModelIndex& index)
{
    FolderNode* node = nodeAt(index);
    if (!node)
        return nullptr;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("folderMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // A folder's menu is its parent's menu for it; the root's its own.
    CNSEFolder* parent = node->folder()->parentFolder();
    // No Copy To entry here: it would copy the rows selected in the list, not the folder that was
    // clicked.
    if (parent)
        fillMenu(*menu, Ref<CNSEFolder>(parent), Selection{Ref<CNSEItem>(node->folder().get())}, false);
    else
        fillMenu(*menu, node->folder(), {}, false);
    return menu;
}

void BrowserWindow::showTreeMenu(const QPoint& position)
{
    if (busy_)
        return;
    if (QMenu* menu = buildTreeMenu(treeView_->indexAt(position)))
        menu->popup(treeView_->viewport()->mapToGlobal(position));
}

bool BrowserWindow::runVerb(const QString& verb, const Selection& selection)
{
    return runFolderVerb(list_.folder(), verb, selection);
}

// True means that the verb was started; whether it succeeded comes later with verbFinished. The
// worker holds copies of the references, so the folder and the items outlive any change of the
// list.
bool BrowserWindow::runFolderVerb(const Ref<CNSEFolder>& folder, const QString& verb, const Selection& selection)
{
    if (busy_ || !folder)
        return false;
    setBusy(true);
    QThread* worker = QThread::create([folder, verb, selection, this] {
        const bool result = folder->invokeVerb(verb, selection);
        // Brings the result to the GUI thread. Busy is lifted before the signal goes out, so a
        // slot of verbFinished may start the next verb.
        QMetaObject::invokeMethod(this, [this, verb, result] {
            setBusy(false);
            // What a command did on disk shows at once (ghosted items).
            if (verb != QLatin1String("Copy") && verb != QLatin1String("open"))
                reloadList();
            emit verbFinished(verb, result);
        }, Qt::QueuedConnection);
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
    return true;
}

void BrowserWindow::copyToFolder()
{
    // Taken before the dialog opens, so the items copied are those chosen when the command was
    // given.
    const Selection selected = selection();
    if (selected.empty() || busy_)
        return;
    QFileDialog dialog(this, tr("Copy To Folder"));
    dialog.setObjectName(QStringLiteral("copyToFolderDialog"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    // Run as root, the chooser would rename, delete and make any folder.
    dialog.setOption(QFileDialog::ReadOnly, ::geteuid() == 0);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, tr("Copy Here"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    // Must come before the verb starts: the site uses this target for the next data the module
    // puts on the clipboard, in place of the clipboard itself.
    site_.copyNextTo(dialog.selectedFiles().front());
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(this, &BrowserWindow::verbFinished, this, [this, connection](const QString& verb, bool) {
        // Another verb's end leaves the connection in place; the first Copy to finish removes it.
        // The shared pointer lets the handler know its own connection, which exists only after
        // connect has returned.
        if (verb != QLatin1String("Copy"))
            return;
        disconnect(*connection);
        const QStringList failures = site_.lastCopyFailures();
        if (!failures.isEmpty())
            QMessageBox::warning(this, tr("Copy To Folder"),
                                 tr("These items were not copied:\n%1").arg(failures.join('\n')));
    });
    // Withdraws the target when nothing was started, or a later plain Copy would land in this
    // folder.
    if (!runVerb(QStringLiteral("Copy"), selected))
        site_.copyNextTo({});
}

// Override cursors are stacked, so each call with true needs one with false; the busy_ check in
// runFolderVerb keeps them in pairs. Only this window's contents and menu bar are disabled, so the
// module's own windows stay usable.
void BrowserWindow::setBusy(bool busy)
{
    busy_ = busy;
    centralWidget()->setEnabled(!busy);
    menuBar()->setEnabled(!busy);
    if (busy)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
}

void BrowserWindow::updateStatus()
{
    const int count = list_.rowCount();
    const int chosen = static_cast<int>(listView_->selectionModel()->selectedRows().size());
    // With 2 of 10 rows chosen, both counts are shown, the chosen one first; with none chosen,
    // just the 10.
    statusBar()->showMessage(chosen > 0 ? tr("%n item(s) selected", nullptr, chosen) + QStringLiteral(" / ") +
                                              tr("%n item(s)", nullptr, count)
                                        : tr("%n item(s)", nullptr, count));
}

// A command in progress holds the module's objects: the window stays.
void BrowserWindow::closeEvent(QCloseEvent* event)
{
    if (busy_)
        event->ignore();
    else
        QMainWindow::closeEvent(event);
}
