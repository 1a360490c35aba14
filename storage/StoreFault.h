#pragma once

#include <QString>

#include <optional>

// Tells a write that failed because of the store from one that failed because
// of the object handed to it. A store that cannot be reached, cuts the
// connection or times out, answers with a server error, or whose share or
// folder is gone or takes no write, notes that on the calling thread as it
// fails; an object whose source could not be read, or whose bytes changed
// under the read, leaves no note. A store that works but refuses this one
// object (too large for it) leaves a refusal instead, which is the object's.
// Each object write clears the thread's notes as it starts, so after a failed
// write they say which side failed.
class StoreFault {
public:
    static void clear();
    // reason: for the log.
    static void note(const QString& reason);
    // This thread's note; empty when none was made since the last clear.
    static std::optional<QString> last();
    static void refuse(const QString& reason);
    static std::optional<QString> refusal();
};
