#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvidel::kv::detail {

// A page as read from the file (with its overflow pages), shared by the transactions that read it and
// never changed once made.
using PageBuf = std::shared_ptr<const std::string>;

// Checked tree pages by id, up to 4 MiB of them. A page id's content changes only when a commit writes it
// again, which that commit does here too before any reader can reach the new version.
//
// Safe from any thread: one lock of its own guards the map, taken only inside these calls and never
// around another lock or a read of the file. A page handed out stays valid while its holder keeps it,
// whatever the cache drops meanwhile.
class PageCache {
 public:
  // The page of that id, or nullptr when it is not held.
  PageBuf Get(uint64_t id);
  // Holds page for id, in place of any older version. A page of more than a quarter of the capacity is
  // not held (and an older version is dropped); when the capacity would be passed, everything is dropped
  // first.
  void Put(uint64_t id, PageBuf page);
  void Erase(uint64_t id);

 private:
  static constexpr size_t kCapacity = 4 * 1024 * 1024;
  std::mutex mu_;
  std::unordered_map<uint64_t, PageBuf> pages_;
  size_t bytes_ = 0;
};

}  // namespace orvidel::kv::detail
