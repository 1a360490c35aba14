#pragma once

#include "shellkit/NSEItem.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <QStringList>

#include <vector>

// The details list of one folder: the folder's columns, each row's texts as
// the items give them, and the order of the items' own compare.
class ItemListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    using QAbstractTableModel::QAbstractTableModel;

    void setFolder(platform::Ref<CNSEFolder> folder, std::vector<platform::Ref<CNSEItem>> items);
    void clear();
    platform::Ref<CNSEFolder> folder() const { return folder_; }
    platform::Ref<CNSEItem> item(int row) const;
    int rowOf(const QString& displayName) const;
    // The width the folder gives a column, in characters (0: none given).
    int widthCharacters(int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // A stable sort on the items' compare, ascending or reversed.
    void sort(int column, Qt::SortOrder order) override;

private:
    struct Row {
        platform::Ref<CNSEItem> item;
        QStringList texts;
        QIcon icon;
        QString tip;
        bool ghosted = false;
    };
    Row makeRow(const platform::Ref<CNSEItem>& item) const;

    platform::Ref<CNSEFolder> folder_;
    std::vector<platform::ColumnInfo> columns_;
    std::vector<Row> rows_;
};
