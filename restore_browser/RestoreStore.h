#pragma once

#include <memory>

class IStore;

// The store configured for this computer, or null (logged) when the settings
// name none the browser can reach. A folder ("NAS") store is opened at its
// root path; other store types have no client in this program yet.
std::shared_ptr<IStore> getRestoreStore();
