// Kept apart from store.cpp so that users of OpenFile need not link the settings.
#include "config/config.h"
#include "store/store.h"

namespace orvidel::store {

std::shared_ptr<Store> Store::Open(const base::Logger& logger) {
  return OpenOrExit(config::StoreFile(), logger);
}

}  // namespace orvidel::store
