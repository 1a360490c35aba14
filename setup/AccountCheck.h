#pragma once

#include <QString>

#include <memory>

class IStore;
struct StoreSettings;

// Why the account typed in the setup dialog cannot be used, said for the
// person at the dialog, to go under the failure message. The reasons never
// quote a password.
namespace accountcheck {

// What is wrong before any store is asked (an empty field, a host with
// blanks, a user name written into a share location, a local folder that
// does not exist...); empty when nothing is seen.
QString problemOf(const StoreSettings& settings);
// Why the last probe on this thread failed, as the store noted it; a
// general text when it noted nothing.
QString probeFailure();

// A NAS path that is a folder on this computer's own disk (absolute, not a
// mount point of its own) while the settings do not keep the store in a
// local folder yet: the person is asked before it is taken as one. A share
// location or a mount point never is.
bool asksForLocalFolder(const StoreSettings& settings);
// The store the setup tests and saves, not initialised: a folder store on
// the NAS path when the person chose a local folder, else the factory's for
// the settings (makeStoreOf). Null when none can be made.
std::shared_ptr<IStore> storeFor(const StoreSettings& settings, const QString& storeId, bool localFolder);

}  // namespace accountcheck
