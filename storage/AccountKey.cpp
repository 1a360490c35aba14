/*
 * Picks the text that identifies an account by an exact match of the store type;
 * currentAccountKey() loads the stored settings first and turns a MorluxException into an empty
 * key.
 */
#include "storage/AccountKey.h"

#include "foundation/MorluxException.h"
#include "foundation/Settings.h"

QString accountKey(const StoreSettings& settings)
{
    if (settings.storeType == QStringLiteral("S3"))
        return settings.s3User.trimmed();
    if (settings.storeType == QStringLiteral("NAS"))
        return settings.nasHost.trimmed();
    return QString();
}

QString currentAccountKey()
{
    StoreSettings settings;
    try {
        settings.readStoreSettings();
    } catch (const MorluxException&) {
        return QString();
    }
    return accountKey(settings);
}
