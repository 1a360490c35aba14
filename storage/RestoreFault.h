#pragma once

// Why the last restore of an object on this thread failed, for the person who
// asked for it. A store's restoreVerified clears it as it starts and notes
// the reason when it fails; the restoring program notes a target it could not
// write itself.
enum class RestoreFailure {
    None,
    Missing,           // the store has no such object
    Unreachable,       // the store could not be reached or failed as a server
    Mismatch,          // what came did not match the object's MD5
    TargetUnwritable,  // the restored file could not be written
};

class RestoreFault {
public:
    static void clear();
    static void note(RestoreFailure reason);
    // This thread's note; None when none was made since the last clear.
    static RestoreFailure last();
};
