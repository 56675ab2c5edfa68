#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace orvidel::kv::detail {

// Free page ids, and the ids that commits freed while older readers may still see them (pending under
// the commit's id until Release).
//
// No lock of its own: the file's list belongs to the writer, and a write transaction changes a copy of
// it that replaces the file's list only when its commit succeeds, so a failed commit leaves the list as
// it was.
class Freelist {
 public:
  // The first run of n consecutive free ids, lowest first; 0 when there is none.
  uint64_t Allocate(size_t n);
  // Frees id and its overflow pages under the commit txid. hwm bounds valid ids. Freeing a meta page, a
  // page at or above hwm, or a page already free or pending fails (a damaged tree), and frees nothing.
  base::Error Free(uint64_t txid, uint64_t id, uint64_t overflow, uint64_t hwm);
  // Keeps id out of use until the commit txid is released (whether it is free now or not).
  void Reserve(uint64_t txid, uint64_t id);
  // Makes free everything that commits up to txid freed.
  void Release(uint64_t txid);
  // Free and pending ids together, ascending: what a freelist page lists.
  std::vector<uint64_t> All() const;
  size_t Count() const { return ids_.size() + pendingSet_.size(); }
  // The free ids of a file just opened, ascending and unique.
  void SetFree(std::vector<uint64_t> ids) { ids_ = std::move(ids); }

 private:
  std::vector<uint64_t> ids_;  // ascending
  std::map<uint64_t, std::vector<uint64_t>> pending_;
  std::unordered_set<uint64_t> pendingSet_;
};

}  // namespace orvidel::kv::detail
