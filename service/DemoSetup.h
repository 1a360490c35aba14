#pragma once

#include <QString>

struct StoreSettings;

// First-use setup for trying the service on one machine: a store id, a folder
// store and one protected folder, written through the same settings and
// options code the setup and options programs use. Values already there are
// kept. Returns false with a reason in *error.
bool setUpLocalBackup(const QString& storeFolder, const QString& protectedFolder, QString* error);

// The same with an S3 store: the type "S3" and the account and host of s3
// are written (replacing the store settings there were).
bool setUpS3Backup(const StoreSettings& s3, const QString& protectedFolder, QString* error);

// Adds a folder to the protected set in the options database (kept when it
// is there already).
bool protectFolder(const QString& folder, QString* error);
