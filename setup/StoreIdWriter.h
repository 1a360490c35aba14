#pragma once

#include <QString>

// The setup program is the only writer of the store id. These wrap the
// settings' own store-id reader and writer with the setup's rules: a reader
// that never throws, and writers whose failure is a result the caller shows
// (a registry that cannot be written is never reported as saved).
namespace storeid {

// The stored id, or an empty text on any failure (missing or not valid).
QString readStoreIdOrEmpty();
// The stored id, created and stored first when there is none (or the one
// there is not valid). Empty when a new id could not be stored.
QString getOrCreateStoreId();

}  // namespace storeid
