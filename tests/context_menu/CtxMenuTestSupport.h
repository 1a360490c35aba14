#pragma once

// A machine for the context-menu tests: a loop-mounted ext4 volume that
// holds the machine root too (so the data folder is on a volume that could be
// protected), a store id and an options database, and readers of the rows.

#include "catalog/DbConnection.h"
#include "catalog/OptionsDatabase.h"
#include "catalog/SqlExec.h"
#include "foundation/Settings.h"
#include "tests/support/LoopVolume.h"
#include "tests/support/TempMachineRoot.h"

#include <QDir>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* out) { *out << list.join('|').toStdString(); }

namespace ctxtest {

inline constexpr const char* kStoreId = "0123456789abcdef0123456789abcdef";

class CtxMachine {
public:
    CtxMachine() : volume(LoopVolume::Type::Ext4, QUuid::createUuid().toString(QUuid::WithoutBraces), 32)
    {
        if (!volume.available())
            return;
        root = std::make_unique<TempMachineRoot>(volume.mountPoint());
        writeStoreId(kStoreId);
        StoreSettings settings;
        settings.storeType = QStringLiteral("NAS");
        settings.nasHost = root->path("/srv/store");
        writeStoreSettings(settings);
        DbConnection db;
        openOptionsDbAt(db, optionsDbPath(), true);
    }

    // A new folder on the volume.
    QString folder(const QString& relative) const
    {
        const QString path = volume.mountPoint() + "/" + relative;
        QDir().mkpath(path);
        return path;
    }

    static SqlRows query(const QString& statement, const QVariantList& bound = {})
    {
        DbConnection db;
        db.open(optionsDbPath());
        return selectRows(db, statement, bound).value_or(SqlRows{});
    }
    static bool exec(const QString& statement, const QVariantList& bound = {})
    {
        DbConnection db;
        db.open(optionsDbPath());
        return execOnce(db, statement, bound);
    }
    // Every dir_includes row as "path selected full_scan_done".
    static QStringList folderRows()
    {
        QStringList rows;
        for (const QVariantList& row :
             query(QStringLiteral("SELECT path, selected, full_scan_done FROM dir_includes ORDER BY path")))
            rows << row.value(0).toString() + ' ' + row.value(1).toString() + ' ' + row.value(2).toString();
        return rows;
    }

    LoopVolume volume;
    std::unique_ptr<TempMachineRoot> root;
};

}  // namespace ctxtest
