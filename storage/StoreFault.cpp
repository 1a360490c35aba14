/*
 * Keeps a note and a refusal per thread, so threads cannot see each other's reasons; a newer
 * reason replaces the older, and clear() drops both.
 */
#include "storage/StoreFault.h"

namespace {

thread_local std::optional<QString> threadNote;
thread_local std::optional<QString> threadRefusal;

}  // namespace

void StoreFault::clear()
{
    threadNote.reset();
    threadRefusal.reset();
}

void StoreFault::note(const QString& reason) { threadNote = reason; }

std::optional<QString> StoreFault::last() { return threadNote; }

void StoreFault::refuse(const QString& reason) { threadRefusal = reason; }

std::optional<QString> StoreFault::refusal() { return threadRefusal; }
