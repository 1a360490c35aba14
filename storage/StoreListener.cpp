/*
 * Keeps the count and page marker of a listing and answers, between keys, whether the listing
 * should end early.
 */
#include "storage/StoreListener.h"

#include "foundation/state/EngineState.h"

void StoreListener::onObject(const QByteArray& key)
{
    ++count_;
    marker_ = key;
}

void StoreListener::setMarker(const QByteArray& key) { marker_ = key; }

QByteArray StoreListener::marker() const { return marker_; }

bool StoreListener::stop() { return isTransferBlocked(); }

bool EmptyStoreDetector::stop() { return count_ > 0 || StoreListener::stop(); }
