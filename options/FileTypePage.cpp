/*
 * Shows one suffix table of the options database as a check list and writes the ticked rows back.
 * load fills the list, Add Type and takeTypedType bring in new rows through addTypeRow, and
 * writeTypes replaces the table's content. The two page classes differ only in the constant kind
 * they pass. Order matters on saving: takeTypedType has to run before writeTypes, or a type still
 * in the field is not written.
 */
#include "options/FileTypePage.h"

#include "catalog/DbConnection.h"
#include "catalog/OptionsDatabase.h"
#include "catalog/SqlExec.h"
#include "options/OptionsMessages.h"
#include "options/OptionsTexts.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// The last member only sets the button's first state: off on this page, on for the dynamic one.
// From the first change of the type field, both pages follow the same test.
const FileTypePageKind kExcluded{
    "excludeFilePage", "file_excludes", "Excluded file types",
    "File types excluded from protection, uncheck a type to include it .", false};
const FileTypePageKind kDynamic{
    "dynamicFilePage", "dynamic_file", "File types excluded from TVK",
    "Add dynamic ( frequently changing ) file types  to be excluded from TVK. \nThe file types will only be backed up "
    "periodically by Volume Shadow\nCopy (VSS).",
    true};

// Needs the dot and at least one more character: ".a" passes, "." and "txt" do not.
bool isTypeTextValid(const QString& text) { return text.size() >= 2 && text.startsWith('.'); }

bool isChecked(const QTreeWidgetItem* item) { return item->checkState(0) == Qt::Checked; }

}  // namespace

FileTypePage::FileTypePage(const FileTypePageKind& kind, QWidget* parent)
    : SheetPage(parent),
      kind_(kind),
      list_(new QTreeWidget(this)),
      typeField_(new QLineEdit(this)),
      commentField_(new QLineEdit(this)),
      addButton_(new QPushButton(tr("Add Type"), this))
{
    setObjectName(QString::fromLatin1(kind.objectName));
    auto* group = new QGroupBox(tr(kind.groupTitle), this);
    auto* groupLayout = new QVBoxLayout(group);
    auto* explanation = new QLabel(tr(kind.explanation), group);
    explanation->setWordWrap(true);
    groupLayout->addWidget(explanation);
    list_->setObjectName(QStringLiteral("typeList"));
    list_->setColumnCount(2);
    list_->setHeaderLabels({tr("Type"), tr("Comment")});
    list_->setRootIsDecorated(false);
    list_->setSortingEnabled(true);
    list_->sortByColumn(0, Qt::AscendingOrder);
    list_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    list_->header()->setStretchLastSection(true);
    groupLayout->addWidget(list_, 1);

    auto* fields = new QGridLayout;
    typeField_->setObjectName(QStringLiteral("typeField"));
    commentField_->setObjectName(QStringLiteral("commentField"));
    addButton_->setObjectName(QStringLiteral("addType"));
    fields->addWidget(new QLabel(tr("Type"), group), 0, 0);
    fields->addWidget(typeField_, 0, 1);
    fields->addWidget(new QLabel(tr("Comment"), group), 1, 0);
    fields->addWidget(commentField_, 1, 1);
    fields->addWidget(addButton_, 0, 2, 2, 1, Qt::AlignVCenter);
    fields->setColumnStretch(1, 1);
    groupLayout->addLayout(fields);
    pageLayout()->addWidget(group, 1);
    setEditors({list_, typeField_, commentField_, addButton_});

    // This state holds until the type field changes; a click while the field is empty does nothing
    // in onAddType.
    addButton_->setEnabled(kind.addEnabledAtStart);
    connect(typeField_, &QLineEdit::textChanged, this,
            [this](const QString& text) { addButton_->setEnabled(isTypeTextValid(text)); });
    connect(addButton_, &QPushButton::clicked, this, &FileTypePage::onAddType);
}

bool FileTypePage::load()
{
    DbConnection db;
    if (!openOptionsDb(db, true))
        return false;
    const auto rows = selectRows(
        db, QStringLiteral("SELECT suffix, selected, description FROM %1").arg(QString::fromLatin1(kind_.table)));
    if (!rows)
        return false;
    // The query gives suffix, selected, description, so the tick is value 1 and the comment value
    // 2. Anything but "y", null included, loads unticked. Rows differing only in case merge: after
    // a ticked ".TMP", a stored ".tmp" is dropped; after an unticked one, it takes its place.
    for (const QVariantList& row : *rows)
        addTypeRow(row.value(0).toString(), row.value(2).toString(), row.value(1).toString() == QLatin1String("y"));
    list_->scrollToTop();
    return true;
}

// The comparison is case-sensitive, so the caller must pass the type in lower case already.
QTreeWidgetItem* FileTypePage::findTypeRow(const QString& type) const
{
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        if (list_->topLevelItem(i)->text(0) == type)
            return list_->topLevelItem(i);
    }
    return nullptr;
}

bool FileTypePage::addTypeRow(const QString& typeText, const QString& comment, bool checked)
{
    // The service matches lower-cased names, so a type is kept in lower case.
    const QString type = typeText.toLower();
    // A ticked row wins over the new one. An unticked row gives way, so adding its type again
    // ticks it and takes the new comment; deleting the item also removes it from the list.
    if (QTreeWidgetItem* found = findTypeRow(type)) {
        if (isChecked(found))
            return false;
        delete found;
    }
    auto* item = new QTreeWidgetItem({type, comment});
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
    list_->addTopLevelItem(item);
    return true;
}

void FileTypePage::onAddType()
{
    const QString type = typeField_->text();
    if (type.isEmpty() || !type.startsWith('.'))
        return;
    // The fields are cleared only after a row was added, so a refused type stays there to be
    // corrected.
    if (addTypeRow(type, commentField_->text(), true)) {
        typeField_->clear();
        commentField_->clear();
        return;
    }
    optionsmessages::show(this, QMessageBox::Information, tr(optionstext::kTypeExcluded).arg(type.toLower()));
}

void FileTypePage::takeTypedType()
{
    // A page that will not be written takes no typed text, so no row is added that the save would
    // skip.
    if (writesOnSave())
        onAddType();
}

bool FileTypePage::writeTypes(DbConnection& db)
{
    // Nothing to write counts as success, so the save can go on with other work.
    if (!writesOnSave())
        return true;
    const QString table = QString::fromLatin1(kind_.table);
    // Every step must succeed: inserts after a failed DELETE would meet the
    // old rows, and a save that changed nothing must not pass as done.
    if (!execOnce(db, QStringLiteral("DELETE FROM %1").arg(table)))
        return false;
    // selected is not named, so each new row gets the table's default for it.
    const QString insert = QStringLiteral("INSERT INTO %1 (suffix, description) VALUES (?, ?)").arg(table);
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = list_->topLevelItem(i);
        // An unticked row never reaches the insert: with ".tmp" ticked and ".log" unticked, the
        // table holds only ".tmp" afterwards. A failure here comes after the DELETE, so the caller
        // must roll back to keep the old rows.
        if (isChecked(item) && !execOnce(db, insert, {item->text(0), item->text(1)}))
            return false;
    }
    return true;
}

ExcludeFilePage::ExcludeFilePage(QWidget* parent) : FileTypePage(kExcluded, parent) {}

DynamicFilePage::DynamicFilePage(QWidget* parent) : FileTypePage(kDynamic, parent) {}
