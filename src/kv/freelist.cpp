/*
 * Tracks free page ids in two tiers. ids_ is kept ascending, and Allocate takes from it. Pages
 * freed or reserved by a transaction wait in pending_ under that txid, with pendingSet_ for
 * membership tests. Release moves every batch at or below a given txid into ids_. All reports both
 * tiers merged in ascending order.
 */
#include "kv/freelist.h"

#include <algorithm>
#include <iterator>

#include "base/text.h"
#include "kv/format.h"

namespace orvidel::kv::detail {

using base::Error;
using base::Str;

// Finds the first run of n consecutive ids and returns its first id, or 0 when no run is long
// enough. With ids {3,4,7,8,9} and n = 3, the run restarts at 7, reaches length 3 at 9, erases 7
// to 9 and returns 7.
uint64_t Freelist::Allocate(size_t n) {
  if (n == 0 || ids_.empty()) return 0;
  uint64_t initial = 0, prev = 0;
  for (size_t i = 0; i < ids_.size(); i++) {
    const uint64_t id = ids_[i];
    if (prev == 0 || id - prev != 1) initial = id;
    if (id - initial + 1 == n) {
      ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(i + 1 - n),
                 ids_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      return initial;
    }
    prev = id;
  }
  return 0;
}

// Every page of the span is checked before any is added, so a failure leaves both tiers unchanged.
Error Freelist::Free(uint64_t txid, uint64_t id, uint64_t overflow, uint64_t hwm) {
  if (id < format::kFirstDataPage) return Error(Str("page ", id, ": a meta page cannot be freed"));
  if (id + overflow >= hwm) return Error(Str("page ", id, ": freed beyond the high-water mark ", hwm));
  for (uint64_t p = id; p <= id + overflow; p++) {
    if (pendingSet_.count(p) || std::binary_search(ids_.begin(), ids_.end(), p)) {
      return Error(Str("page ", p, " already freed"));
    }
  }
  auto& list = pending_[txid];
  for (uint64_t p = id; p <= id + overflow; p++) {
    list.push_back(p);
    pendingSet_.insert(p);
  }
  return {};
}

// Moves an id out of the ready tier into txid's pending batch. An id that is already pending stays
// where it is.
void Freelist::Reserve(uint64_t txid, uint64_t id) {
  if (pendingSet_.count(id)) return;
  if (auto it = std::lower_bound(ids_.begin(), ids_.end(), id); it != ids_.end() && *it == id) ids_.erase(it);
  pending_[txid].push_back(id);
  pendingSet_.insert(id);
}

void Freelist::Release(uint64_t txid) {
  std::vector<uint64_t> released;
  // pending_ iterates in ascending txid, so the loop stops at the first batch newer than txid.
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= txid;) {
    for (uint64_t id : it->second) {
      released.push_back(id);
      pendingSet_.erase(id);
    }
    it = pending_.erase(it);
  }
  if (released.empty()) return;
  std::sort(released.begin(), released.end());
  std::vector<uint64_t> merged;
  merged.reserve(ids_.size() + released.size());
  std::merge(ids_.begin(), ids_.end(), released.begin(), released.end(), std::back_inserter(merged));
  ids_ = std::move(merged);
}

std::vector<uint64_t> Freelist::All() const {
  std::vector<uint64_t> pend(pendingSet_.begin(), pendingSet_.end());
  std::sort(pend.begin(), pend.end());
  std::vector<uint64_t> all;
  all.reserve(ids_.size() + pend.size());
  std::merge(ids_.begin(), ids_.end(), pend.begin(), pend.end(), std::back_inserter(all));
  return all;
}

}  // namespace orvidel::kv::detail
