/*
 * Turns a MorluxException while reading the store id, and a failed write of a new one, into an
 * empty text.
 */
#include "setup/StoreIdWriter.h"

#include "foundation/MorluxException.h"
#include "foundation/ServiceLog.h"
#include "foundation/Settings.h"

namespace storeid {

QString readStoreIdOrEmpty()
{
    try {
        return readStoreId();
    } catch (const MorluxException&) {
        return QString();
    }
}

QString getOrCreateStoreId()
{
    const QString stored = readStoreIdOrEmpty();
    if (!stored.isEmpty())
        return stored;
    // The new id is returned only once it has been stored.
    const QString id = newStoreId();
    if (!writeStoreId(id)) {
        ServiceLog::instance().write("Cannot write the store id.");
        return QString();
    }
    return id;
}

}  // namespace storeid
