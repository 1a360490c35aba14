#pragma once

#include <QString>

struct StoreSettings;

// The text whose MD5 names the store-information location of a customer's
// account (storeInfoLocation). The service, the setup program and the
// retention code all take it from here, so that they find the same record:
// the S3 access key id for an S3 store, the NAS network path as written
// (blanks at the ends removed) for a NAS store, empty for any other type.
// It depends on nothing but the account, so it never changes for it.
QString accountKey(const StoreSettings& settings);

// accountKey of the store settings as stored now; empty when they cannot be
// read. Callers skip the store information when the key is empty.
QString currentAccountKey();
