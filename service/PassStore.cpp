/*
 * Gets the store from the factory; callers share its ownership.
 */
#include "service/PassStore.h"

#include "storage/StoreFactory.h"

std::shared_ptr<IStore> getStore() { return StoreFactory::instance().getStore(); }
