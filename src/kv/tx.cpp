/*
 * Builds a transaction over the meta it starts from, and turns a write transaction's changes into
 * a commit. Allocate and Free work on the transaction's copy of the free list and its own
 * high-water mark (meta.pgid). Commit writes and syncs every changed page before it writes the
 * meta that names them. Only after that meta is synced does it hand the free list and meta to the
 * shared state, so a commit that fails earlier leaves them unchanged.
 */
#include "kv/tx.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace orvidel::kv {

using base::Error;
using base::Result;
using base::Str;
using format::Meta;

namespace detail {

TxState::TxState(DBState* d, bool w, const Meta& m) : db(d), writable(w), meta(m) {
  root = std::make_unique<BucketState>(this, nullptr, std::string(), meta.root);
}

Result<uint64_t> TxState::Allocate(size_t count) {
  uint64_t id = freelist.Allocate(count);
  // No free run is long enough, so the pages come from the high-water mark. With pgid 10 and count
  // 3, ids 10 to 12 are taken, pgid becomes 13, and the bound checked is the offset of page 14.
  if (id == 0) {
    id = meta.pgid;
    const auto need = format::PageOffset(id + count + 1, db->pageSize);
    // The second test catches the id sum wrapping past the largest uint64_t.
    if (!need || id + count + 1 < id) return Error(Str("page ", id, ": beyond every file offset"));
    if (*need >= db->mapSize) {
      auto size = db->file->Size();
      if (!size.ok()) return size.error();
      db->mapSize = std::max(db->mapSize, format::MapSize(std::max(*size, *need), db->pageSize));
    }
    meta.pgid += count;
  }
  std::string page(count * db->pageSize, '\0');
  // The header's overflow counts the pages after the first, so 2 for three pages.
  format::WriteHeader(format::U8(page.data()), {id, 0, 0, static_cast<uint32_t>(count - 1)});
  dirty[id] = std::move(page);
  for (uint64_t p = id; p < id + count; p++) allocated.push_back(p);
  return id;
}

Error TxState::Free(uint64_t id, uint64_t overflow) {
  return freelist.Free(meta.txid, id, overflow, meta.pgid);
}

Error TxState::Grow(int64_t size) {
  auto cur = db->file->Size();
  if (!cur.ok()) return cur.error();
  if (size <= *cur) return {};
  // Small files grow to the mapping size, larger ones by a fixed step, so that growing stays rare.
  if (db->mapSize < format::kAllocSize) {
    // The new size also includes any requested bytes beyond the current file, and fileSize below
    // only ever grows.
    size = std::max(size, db->mapSize);
  } else {
    size += format::kAllocSize;
  }
  if (auto err = db->file->Truncate(size)) return Error("file resize error: " + err.message());
  if (auto err = db->file->Sync()) return Error("file sync error: " + err.message());
  db->fileSize.store(std::max(db->fileSize.load(), size));
  return {};
}

Error TxState::Commit() {
  const uint64_t P = db->pageSize;
  // Rebalancing comes first, so that spilling writes the merged nodes. The root record read next
  // holds the page that spilling gave the root.
  if (auto err = root->Rebalance()) return err;
  if (auto err = root->Spill()) return err;
  meta.root = root->rec;

  // The new free list replaces the old one, whose pages are freed like any other.
  if (meta.freelist != format::kNoFreelist) {
    // The old list's pages go pending under this txid, like any freed page.
    if (auto err = Free(meta.freelist, db->freelistOverflow)) return err;
  }
  const uint64_t opgid = meta.pgid;
  // The list's size counts those just-freed pages too. With a list of 5000 bytes and 4096-byte
  // pages, that is two pages.
  const size_t flPages = format::FreelistSize(freelist.Count()) / P + 1;
  auto flId = Allocate(flPages);
  if (!flId.ok()) return flId.error();
  format::WriteFreelist(format::U8(dirty[*flId].data()), freelist.All());
  meta.freelist = *flId;
  // The file grows only when the high-water mark rose, and to one page past it.
  if (meta.pgid > opgid) {
    const auto size = format::PageOffset(meta.pgid + 1, P);
    if (!size) return Error(Str("page ", meta.pgid, ": beyond every file offset"));
    if (auto err = Grow(*size)) return err;
  }

  int64_t end = 0;
  // dirty is ordered by id, so the pages are written in ascending offset order.
  for (const auto& [id, page] : dirty) {
    const auto off = format::PageOffset(id, P);
    if (!off || static_cast<uint64_t>(INT64_MAX - *off) < page.size()) {
      return Error(Str("page ", id, ": beyond every file offset"));
    }
    if (auto err = db->file->WriteAt(page.data(), page.size(), *off)) return err;
    end = std::max(end, *off + static_cast<int64_t>(page.size()));
  }
  // This sync has to finish before the meta write, so that no meta on disk ever names pages that
  // were not synced.
  if (auto err = db->file->DataSync()) return err;

  // Readers of the new commit find its pages in the cache or on disk, never an older version.
  if (db->fileSize.load() < end) db->fileSize.store(end);
  for (auto& [id, page] : dirty) {
    // The free-list page is dropped rather than held, because the cache keeps only tree pages. The
    // strings in dirty are moved out by this loop.
    if (id == *flId) {
      db->cache.Erase(id);
    } else {
      db->cache.Put(id, std::make_shared<const std::string>(std::move(page)));
    }
  }

  // From here on, a failure may leave the new meta on disk.
  metaWriteStarted = true;
  const std::string metaPage = format::MetaPage(meta);
  const auto metaOff = static_cast<int64_t>(format::MetaPageFor(meta.txid) * P);
  if (auto err = db->file->WriteAt(metaPage.data(), metaPage.size(), metaOff)) return err;
  if (auto err = db->file->DataSync()) return err;

  // A synced meta replaces any that a failed commit may have written, so the quarantine is
  // cleared. meta is swapped under mu because readers take it under that lock.
  db->freelist = std::move(freelist);
  db->freelistOverflow = static_cast<uint32_t>(flPages - 1);
  db->quarantine.clear();
  db->quarantineHwm = 0;
  std::lock_guard lk(db->mu);
  db->meta = meta;
  return {};
}

}  // namespace detail

// ---- Tx handle -------------------------------------------------------------------------------------------

bool Tx::writable() const {
  return t_->writable;
}
uint64_t Tx::id() const {
  return t_->meta.txid;
}

Result<Bucket*> Tx::Child(std::string_view name) {
  auto b = t_->root->Child(name);
  if (!b.ok()) return b.error();
  // The result is nullptr when the bucket has no child of that name.
  return *b ? &(*b)->handle : nullptr;
}

Result<Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  auto b = t_->root->CreateChild(name);
  if (!b.ok()) return b.error();
  return &(*b)->handle;
}

Error Tx::ForEach(const std::function<Error(std::string_view)>& fn) {
  return t_->root->ForEach([&](std::string_view k, const std::string_view* v) -> Error {
    // Only entries that come without a value reach fn.
    if (v) return {};
    return fn(k);
  });
}

}  // namespace orvidel::kv
