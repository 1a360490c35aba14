#pragma once

#include "foundation/streams/KeptObject.h"
#include "foundation/streams/ObjectDigest.h"
#include "platform/FrozenFiles.h"

#include <QString>

#include <cstdint>
#include <optional>

class IStore;
class WaitTick;

// One opened file on its way into a store, compressed and encrypted once:
// the digest pass keeps the stored bytes it hashes (in memory, or when large
// in an unnamed file in the store's keep folder while its filesystem has room
// for them twice over), and store() hands those to the store. Only when the
// file is the one it was when this began: the same identity, size,
// modification and change time, and those times settled then (a write in the
// same clock tick could leave them as they were). Any other file is read
// again instead, as a store of an opened file does, and the store's name
// check then refuses bytes that no longer match the name. Whatever was kept
// goes with this object.
class FileUpload {
public:
    // openedFd: the file, opened by the caller and kept open while this
    // lives.
    FileUpload(IStore& store, int openedFd, int64_t memoryLimit = KeptObject::kMemoryLimit);

    // The object's name, Content-MD5 and stored size (digestEncrypted).
    ObjectDigest digest();
    // Fills a record's md5Hex, md5Base64 and storedSize from digest().
    template <class Record>
    void digest(Record* record)
    {
        const ObjectDigest made = digest();
        record->md5Hex = made.md5Hex;
        record->md5Base64 = made.md5Base64;
        record->storedSize = made.storedSize;
    }
    // Stores the object under its name; the tick hears the file's size once
    // it is stored from the kept bytes, or every read when it is read again.
    bool store(const QString& md5Hex, const QString& md5Base64, int64_t storedSize, WaitTick* tick);
    // After a store that failed: why, when the store failed as a store (it
    // could not be reached, broke off, answered with a server error, its
    // share is gone) rather than over this file; empty otherwise.
    const std::optional<QString>& storeFault() const { return storeFault_; }
    // After a store that failed: why, when the store refused this object
    // alone (too large for it); empty otherwise.
    const std::optional<QString>& refusal() const { return refusal_; }

    const KeptObject& kept() const { return kept_; }

private:
    bool unchangedSinceStart() const;
    bool storeOnce(const QString& md5Hex, const QString& md5Base64, int64_t storedSize, WaitTick* tick);

    IStore& store_;
    int fd_;
    platform::FileTime start_;
    std::optional<platform::FileStamp> stamp_;
    KeptObject kept_;
    std::optional<QString> storeFault_;
    std::optional<QString> refusal_;
};
