#pragma once

// A machine root for the tray: a store id and store settings, an options
// database with or without a selected folder, statistics files written by
// the service's own writer, and a listener on the service's command socket
// that stands for a running service until stopService().

#include "catalog/DbConnection.h"
#include "catalog/OptionsDatabase.h"
#include "catalog/SqlExec.h"
#include "foundation/CommandPipe.h"
#include "foundation/Registry.h"
#include "foundation/Settings.h"
#include "foundation/state/EngineState.h"
#include "platform/CommandSocket.h"
#include "tests/support/TempMachineRoot.h"

#include <QFile>

namespace traytest {

inline constexpr const char* kStoreId = "0123456789abcdef0123456789abcdef";

class TrayMachine {
public:
    explicit TrayMachine(bool withFolder = true)
    {
        writeStoreId(kStoreId);
        StoreSettings settings;
        settings.storeType = QStringLiteral("NAS");
        settings.nasHost = root.path("/srv/store");
        writeStoreSettings(settings);
        if (withFolder)
            addProtectedFolder();
        service.listen(commandPipePath().toStdString(), 0660, std::nullopt);
    }

    void stopService() { service.close(); }

    void addProtectedFolder()
    {
        DbConnection db;
        openOptionsDbAt(db, optionsDbPath(), false);
        execSql(db, QStringLiteral("INSERT INTO dir_includes (volid, path, frn) VALUES ('v1', '/data', 12)"));
    }

    // The file as the service writes it.
    static void writeStats(const StatusRecord& record, int64_t now = 1800000000)
    {
        EngineState state;
        state.setClock([now] { return now; });
        std::lock_guard lock(state.mutex);
        state.stats = record;
        state.saveStats();
    }

    static void setDword(const char* name, uint32_t value)
    {
        RegistryKey key;
        key.openOrCreate(QString::fromLatin1(settings::kSettingsKey));
        key.writeDword(name, value);
    }

    static void removeStoreIdKey()
    {
        RegistryKey key;
        if (key.open(QString::fromLatin1(settings::kStoreIdKey), KeyAllAccess) == 0)
            key.deleteTree();
    }

    TempMachineRoot root;
    platform::CommandSocketServer service;
};

}  // namespace traytest
