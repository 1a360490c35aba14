#pragma once

#include <memory>

class IStore;

// The store of a backup pass, from the store factory: the one store object of
// the configured store, ready; null when the settings name none or it is not
// ready. The caller holds it for the pass. Safe from any thread.
std::shared_ptr<IStore> getStore();
