#pragma once

// A machine for the context-menu tests: a loop-mounted ext4 volume that
// holds the machine root too (so the data folder is on a volume that could be
// protected), a store id and an options database, and readers of the rows.

#include "tests/support/LoopVolume.h"
#include "tests/support/OptionsDbRows.h"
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
        optionsdb::setUp(kStoreId, root->path("/srv/store"));
    }

    // A new folder on the volume.
    QString folder(const QString& relative) const
    {
        const QString path = volume.mountPoint() + "/" + relative;
        QDir().mkpath(path);
        return path;
    }

    static bool exec(const QString& statement) { return optionsdb::exec(statement); }
    static QStringList folderRows() { return optionsdb::folderRows(); }

    LoopVolume volume;
    std::unique_ptr<TempMachineRoot> root;
};

}  // namespace ctxtest
