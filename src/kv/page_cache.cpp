/*
 * A size-bounded map of shared page buffers, with every call under the cache's one lock.
 */
#include "kv/page_cache.h"

namespace orvidel::kv::detail {

PageBuf PageCache::Get(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : it->second;
}

void PageCache::Put(uint64_t id, PageBuf page) {
  std::lock_guard lk(mu_);
  if (page->size() > kCapacity / 4) {
    if (auto it = pages_.find(id); it != pages_.end()) {
      bytes_ -= it->second->size();
      pages_.erase(it);
    }
    return;
  }
  // Dropping everything comes before the slot lookup, so an older version of id that was just
  // cleared is not subtracted from bytes_ a second time.
  if (bytes_ + page->size() > kCapacity) {
    pages_.clear();
    bytes_ = 0;
  }
  auto& slot = pages_[id];
  if (slot) bytes_ -= slot->size();
  bytes_ += page->size();
  slot = std::move(page);
}

void PageCache::Erase(uint64_t id) {
  std::lock_guard lk(mu_);
  if (auto it = pages_.find(id); it != pages_.end()) {
    bytes_ -= it->second->size();
    pages_.erase(it);
  }
}

}  // namespace orvidel::kv::detail
