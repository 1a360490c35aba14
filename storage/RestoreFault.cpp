/*
 * Keeps one restore failure per thread, so that parallel restores never overwrite each other's
 * reason.
 */
#include "storage/RestoreFault.h"

namespace {

thread_local RestoreFailure threadNote = RestoreFailure::None;

}  // namespace

void RestoreFault::clear() { threadNote = RestoreFailure::None; }

void RestoreFault::note(RestoreFailure reason) { threadNote = reason; }

RestoreFailure RestoreFault::last() { return threadNote; }
