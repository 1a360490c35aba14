#pragma once

// Drives a folder chooser (a widget file dialog) as a person at the display
// would to change folders through it: New Folder, renaming a folder of the
// list in place, and Delete on a folder with Yes to every question. Reports
// what the chooser offered and what happened on disk.

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QListView>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

namespace choosertest {

struct ChooserChanges {
    bool offersNewFolder = false;
    bool offersRename = false;
    bool offersDelete = false;
    bool renamed = false;  // the folder to rename is gone to its new name
    bool deleted = false;  // the folder to delete is gone
};

// The dialog shows the folder holding both; toRename gets the name newName.
inline ChooserChanges tryToChangeFolders(QFileDialog& dialog, const QString& toRename, const QString& newName,
                                         const QString& toDelete)
{
    ChooserChanges changes;
    auto* newFolder = dialog.findChild<QAbstractButton*>(QStringLiteral("newFolderButton"));
    auto* rename = dialog.findChild<QAction*>(QStringLiteral("qt_rename_action"));
    auto* remove = dialog.findChild<QAction*>(QStringLiteral("qt_delete_action"));
    auto* model = dialog.findChild<QFileSystemModel*>(QStringLiteral("qt_filesystem_model"));
    auto* list = dialog.findChild<QListView*>(QStringLiteral("listView"));
    if (!model || !list)
        return changes;
    changes.offersNewFolder = newFolder && newFolder->isVisible() && newFolder->isEnabled();
    // The list's editor ends in the model's setData: what an in-place rename does.
    const QModelIndex renameIndex = model->index(toRename);
    changes.offersRename = (rename && rename->isEnabled()) || (model->flags(renameIndex) & Qt::ItemIsEditable);
    model->setData(renameIndex, newName);

    dialog.activateWindow();
    (void)QTest::qWaitForWindowActive(&dialog);
    QTimer yes;
    QObject::connect(&yes, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            if (QAbstractButton* button = box->button(QMessageBox::Yes))
                button->click();
            else
                box->accept();
        }
    });
    yes.start(20);
    const QModelIndex deleteIndex = model->index(toDelete);
    list->setFocus();
    list->setCurrentIndex(deleteIndex);
    list->selectionModel()->select(deleteIndex, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    changes.offersDelete = remove && remove->isEnabled();
    QTest::keyClick(list, Qt::Key_Delete);
    QApplication::processEvents();
    yes.stop();

    const QString renamedPath = QFileInfo(toRename).absolutePath() + '/' + newName;
    changes.renamed = !QFileInfo::exists(toRename) && QFileInfo::exists(renamedPath);
    changes.deleted = !QFileInfo::exists(toDelete);
    return changes;
}

}  // namespace choosertest
