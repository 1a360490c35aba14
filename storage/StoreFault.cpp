#include "storage/StoreFault.h"

namespace {

thread_local std::optional<QString> threadNote;

}  // namespace

void StoreFault::clear() { threadNote.reset(); }

void StoreFault::note(const QString& reason) { threadNote = reason; }

std::optional<QString> StoreFault::last() { return threadNote; }
