#pragma once

#include "options/SheetPage.h"

#include <QString>

class DbConnection;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// What tells the two type pages apart.
struct FileTypePageKind {
    const char* objectName;
    const char* table;
    const char* groupTitle;
    const char* explanation;
    bool addEnabledAtStart;
};

// A page that edits one type table of the options database: a sorted check
// list of types (a suffix with its dot, in lower case, and a comment), a
// type and a comment field and "Add Type". On OK the sheet rewrites the table
// from the ticked rows; unticked types leave the table.
class FileTypePage : public SheetPage {
    Q_OBJECT
public:
    FileTypePage(const FileTypePageKind& kind, QWidget* parent = nullptr);

    // A type typed but not added yet is added, as "Add Type" does, before
    // the sheet writes anything.
    void takeTypedType();
    // Rewrites the table from the ticked rows inside the caller's
    // transaction; a page never shown or whose list could not be read leaves
    // its table alone. False when a statement failed.
    bool writeTypes(DbConnection& db);
    void onAddType();
    // False when the type is listed and ticked already.
    bool addTypeRow(const QString& type, const QString& comment, bool checked);

    QTreeWidget* list() const { return list_; }
    QLineEdit* typeField() const { return typeField_; }
    QLineEdit* commentField() const { return commentField_; }
    QPushButton* addButton() const { return addButton_; }

protected:
    bool load() override;

private:
    QTreeWidgetItem* findTypeRow(const QString& type) const;

    FileTypePageKind kind_;
    QTreeWidget* list_;
    QLineEdit* typeField_;
    QLineEdit* commentField_;
    QPushButton* addButton_;
};

class ExcludeFilePage : public FileTypePage {
    Q_OBJECT
public:
    explicit ExcludeFilePage(QWidget* parent = nullptr);
};

class DynamicFilePage : public FileTypePage {
    Q_OBJECT
public:
    explicit DynamicFilePage(QWidget* parent = nullptr);
};
