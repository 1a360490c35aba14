/*
 * Presents one folder as a table by taking a snapshot: setFolder reads each item's texts, icon,
 * tip and ghosted state once, and data answers from those stored rows. Sorting is different, as it
 * asks the items themselves to compare and then reorders the rows. Row and column numbers coming
 * from outside are checked against the stored vectors before use.
 */
#include "restore_browser/desktop/ItemListModel.h"

#include "shellkit/VariantText.h"
#include "restore_browser/desktop/ItemIcons.h"
#include "restore_browser/desktop/ItemOrder.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>

using namespace platform;

// Reads columns_ to know which texts to fetch, so the columns must be in place before a row is
// made.
ItemListModel::Row ItemListModel::makeRow(const Ref<CNSEItem>& item) const
{
    Row row;
    row.item = item;
    // The name column shows the name as the folder shows it (with the
    // version's time when versions are shown); the others are the columns'
    // texts.
    row.texts << item->GetDisplayName(SHGDN_INFOLDER);
    // Starts at 1 because the display name already fills column 0; each text's position in the
    // list thus equals its column number.
    for (size_t column = 1; column < columns_.size(); ++column)
        row.texts << variantText(item->GetColumnValue(static_cast<int>(column), VT_BSTR));
    row.icon = iconForItem(item->GetIconLocation(), item->isFolder(), QApplication::style());
    row.tip = item->GetInfoTip();
    row.ghosted = item->GetAttributes(0) & SFGAO_GHOSTED;
    return row;
}

void ItemListModel::setFolder(Ref<CNSEFolder> folder, std::vector<Ref<CNSEItem>> items)
{
    beginResetModel();
    folder_ = std::move(folder);
    columns_ = folder_ ? folder_->columns() : std::vector<ColumnInfo>{};
    rows_.clear();
    for (const Ref<CNSEItem>& item : items)
        rows_.push_back(makeRow(item));
    endResetModel();
}

void ItemListModel::clear() { setFolder({}, {}); }

Ref<CNSEItem> ItemListModel::item(int row) const
{
    // A row out of range, such as -1 for no selection, gives an empty reference.
    return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row].item : Ref<CNSEItem>();
}

int ItemListModel::rowOf(const QString& displayName) const
{
    // Looks in the current sort order, so with duplicate names the topmost row wins; -1 means no
    // match.
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].texts.value(0) == displayName)
            return static_cast<int>(i);
    }
    return -1;
}

int ItemListModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells of a table have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ItemListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant ItemListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size()))
        return {};
    const Row& row = rows_[index.row()];
    switch (role) {
    case Qt::DisplayRole:
        return row.texts.value(index.column());
    case Qt::DecorationRole:
        return index.column() == 0 ? QVariant(row.icon) : QVariant();
    case Qt::ToolTipRole:
        return row.tip.isEmpty() ? QVariant() : QVariant(row.tip.trimmed());
    case Qt::ForegroundRole:
        // A ghosted item is not on disk now.
        return row.ghosted ? QVariant(QApplication::palette().brush(QPalette::Disabled, QPalette::Text)) : QVariant();
    case Qt::TextAlignmentRole:
        return index.column() == 1 ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
    default:
        return {};
    }
}

QVariant ItemListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= static_cast<int>(columns_.size()))
        return {};
    if (role == Qt::DisplayRole)
        return columns_[section].title;
    return {};
}

void ItemListModel::sort(int column, Qt::SortOrder order)
{
    if (column < 0 || column >= static_cast<int>(columns_.size()))
        return;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    // Remembers which item stood in each row, since the persistent indexes know only row numbers.
    // The pointers stay valid because the rows keep their references while they are reordered.
    std::vector<CNSEItem*> oldOrder;
    for (const Row& row : rows_)
        oldOrder.push_back(row.item.get());
    // Descending swaps the two items instead of reversing the finished list, so items that compare
    // equal keep their present order in both directions.
    if (order == Qt::AscendingOrder)
        stableOrder(rows_, [column](const Row& a, const Row& b) { return a.item->CompareTo(*b.item, column) < 0; });
    else
        stableOrder(rows_, [column](const Row& a, const Row& b) { return b.item->CompareTo(*a.item, column) < 0; });
    QModelIndexList after;
    for (const QModelIndex& index : before) {
        CNSEItem* moved = oldOrder.at(static_cast<size_t>(index.row()));
        int row = 0;
        // Needs no end check, because sorting only rearranges the rows and the item must still be
        // there. If the item of row 5 moved to row 0, index (5, 2) becomes (0, 2).
        while (rows_[static_cast<size_t>(row)].item.get() != moved)
            ++row;
        after << createIndex(row, index.column());
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int ItemListModel::widthCharacters(int column) const
{
    if (column < 0 || column >= static_cast<int>(columns_.size()))
        return 0;
    return columns_[column].widthCharacters;
}
