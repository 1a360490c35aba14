#pragma once

class IStore;

// The store of a backup pass: a folder store on the NAS_HOST setting, one
// object per store folder, made ready on first use; null when the store
// settings are missing or the folder cannot be used. Safe from any thread.
IStore* getStore();
