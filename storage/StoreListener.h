#pragma once

#include <QByteArray>

#include <cstdint>

// Visitor fed by the listing operations of a store, one key at a time. A
// listener is used by one thread.
class StoreListener {
public:
    virtual ~StoreListener() = default;

    // Counts the key and remembers it as the start of the next page.
    virtual void onObject(const QByteArray& key);
    virtual void setMarker(const QByteArray& key);
    virtual QByteArray marker() const;
    // True while transfer is blocked (pause or stop requested).
    virtual bool stop();

    int64_t count() const { return count_; }

protected:
    int64_t count_ = 0;
    QByteArray marker_;
};

// Stops a listing at the first key: tells whether a store holds anything.
class EmptyStoreDetector : public StoreListener {
public:
    bool stop() override;
    virtual bool isEmpty() const { return count_ == 0; }
};

// The listener of IStore::deleteOrphans: the store deletes every object whose
// name it calls an orphan.
class OrphanListener : public StoreListener {
public:
    virtual bool isOrphan(const QByteArray& name) = 0;
    // A listener that answers true hears, before isOrphan, whether each
    // object's bytes still match its name, from stores that can tell cheaply
    // enough (the folder store hashes the file).
    virtual bool checksObjects() const { return false; }
    // Of those, the objects that a store which must read an object's bytes
    // to check it (the folder store) reads; the others it only lists. A
    // check that reads nothing (a listed ETag) may be made for any object.
    virtual bool readsObject(const QByteArray& /*name*/) const { return checksObjects(); }
    virtual void onObjectChecked(const QByteArray& /*name*/, bool /*intact*/) {}
};
