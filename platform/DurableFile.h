#pragma once

#include <string>

// What a writer needs so that a file it publishes is either absent or whole
// after a crash: a fresh name of its own, data on the device, and a rename
// that replaces the old name in one step. Failures return false and leave the
// thread's last error (platform/SystemError.h).
namespace platform {

// Creates a new, empty file with exactly these permission bits (umask does not
// apply); fails with ErrorAlreadyExists when the name is taken.
bool createNewFile(const std::string& path, unsigned mode);

// Flushes the file's data and metadata to its device.
bool syncFile(const std::string& path);

// Flushes a folder's entries (a new or renamed name in it). File systems that
// cannot sync a folder count as done.
bool syncFolder(const std::string& path);

// Flushes every file and folder of the file system that holds path (the
// writes of every process), once for all of them.
bool syncFilesystemOf(const std::string& path);

// Gives the file `from` the name `to`, replacing a file of that name
// atomically. Both must lie on one file system.
bool replaceFile(const std::string& from, const std::string& to);

}  // namespace platform
