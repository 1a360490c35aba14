#pragma once

// A machine for the options program's tests: a temporary machine root with
// a store id, store settings and an options database, one loop-mounted ext4
// volume per test program for the folders, and helpers that answer the
// sheet's message boxes and drive its folder chooser the way a user does.

#include "catalog/DbConnection.h"
#include "catalog/OptionsDatabase.h"
#include "catalog/SqlExec.h"
#include "foundation/Registry.h"
#include "foundation/Settings.h"
#include "options/CFolderDialog.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/OptionsDbRows.h"
#include "tests/support/SpawnedProcess.h"
#include "tests/support/TempMachineRoot.h"
#include "tests/support/WaitUntil.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <deque>
#include <functional>

namespace optionstest {

inline constexpr const char* kStoreId = "0123456789abcdef0123456789abcdef";

class OptionsMachine {
public:
    OptionsMachine() { optionsdb::setUp(kStoreId, root.path("/srv/store")); }

    static SqlRows query(const QString& statement, const QVariantList& bound = {})
    {
        return optionsdb::query(statement, bound);
    }
    static bool exec(const QString& statement, const QVariantList& bound = {}) { return optionsdb::exec(statement, bound); }
    static QStringList folderRows() { return optionsdb::folderRows(); }
    // Every type of a table as "suffix selected".
    static QStringList typeRows(const QString& table)
    {
        QStringList rows;
        for (const QVariantList& row : query(QStringLiteral("SELECT suffix, selected FROM %1 ORDER BY suffix").arg(table)))
            rows << row.value(0).toString() + ' ' + row.value(1).toString();
        return rows;
    }
    static RegistryValue setting(const char* name)
    {
        RegistryKey key;
        key.open(QString::fromLatin1(settings::kSettingsKey), KeyRead);
        return key.readValue(QString::fromLatin1(name));
    }

    TempMachineRoot root;
};

// Acts on every modal window that comes up while it lives: message boxes
// take the next queued answer (Ok when none is queued), the folder chooser
// gets the next queued folder. What was shown is recorded.
class ModalDriver {
public:
    ModalDriver()
    {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { act(); });
        timer_.start();
    }

    void answer(QMessageBox::StandardButton button) { answers_.push_back(button); }
    void choose(const QString& folder) { folders_.push_back(folder); }

    QStringList texts;       // the message boxes' texts, in order
    QStringList reasons;     // and what each said below its text
    QStringList refused;     // folders the chooser would not take
    QList<QMessageBox::Icon> icons;

private:
    void act()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            texts << box->text();
            reasons << box->informativeText();
            icons << box->icon();
            QMessageBox::StandardButton button = QMessageBox::Ok;
            if (!answers_.empty()) {
                button = answers_.front();
                answers_.pop_front();
            }
            if (QAbstractButton* b = box->button(button))
                b->click();
            else
                box->reject();
        } else if (auto* chooser = qobject_cast<CFolderDialog*>(modal)) {
            if (chooser == tried_) {
                // Still open after its choice was taken (and any box about it answered): refused.
                refused << triedFolder_;
                tried_ = nullptr;
                chooser->reject();
                return;
            }
            if (folders_.empty()) {
                chooser->reject();
                return;
            }
            const QString folder = folders_.front();
            folders_.pop_front();
            // As a user types a path into the name field.
            if (auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(folder);
            tried_ = chooser;
            triedFolder_ = folder;
            // From the event loop, not from this timer's handler: a box the
            // chooser opens must meet this timer again to be answered.
            QTimer::singleShot(0, chooser, [chooser] { chooser->accept(); });
        }
    }

    QTimer timer_;
    std::deque<QMessageBox::StandardButton> answers_;
    std::deque<QString> folders_;
    QPointer<CFolderDialog> tried_;
    QString triedFolder_;
};

// A second sqlite3 process that holds the write lock of a database.
class LockHolder {
public:
    bool lock(const QString& database, const char* mode = "IMMEDIATE")
    {
        if (!process_.start(QStringLiteral("sqlite3"), {database}))
            return false;
        process_.write(QByteArray("BEGIN ") + mode + ";\nSELECT 'locked-now';\n");
        return process_.readUntil("locked-now", testsupport::kEventLimitMs);
    }
    void release()
    {
        if (!process_.running())
            return;
        process_.write("ROLLBACK;\n.quit\n");
        process_.closeInput();
        process_.finish(testsupport::kEventLimitMs);
    }
    ~LockHolder() { release(); }

private:
    SpawnedProcess process_;
};

}  // namespace optionstest
