#pragma once

#include <memory>

class IStore;

// The store configured for this computer, from the store factory (the same
// store object for every restore of the process while the settings stay);
// null (logged) when the settings name none or it is not ready.
std::shared_ptr<IStore> getRestoreStore();
