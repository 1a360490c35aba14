#pragma once

#include <QString>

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

}  // namespace accountcheck
