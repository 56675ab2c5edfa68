#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "kv/bucket.h"
#include "kv/db.h"
#include "kv/db_state.h"
#include "kv/format.h"
#include "kv/freelist.h"

namespace orvidel::kv::detail {

// One transaction: the commit it reads (a write transaction: the meta it is making), its root bucket with
// the buckets opened through it, and for a write transaction the free list, pages and ids of its commit.
// Lives on the stack of View or Update for the length of the caller's function; a write transaction holds
// the file's writer lock all that time. Used only by the thread that runs it.
struct TxState {
  TxState(DBState* db, bool writable, const format::Meta& meta);

  DBState* db;
  bool writable;
  format::Meta meta;
  Tx handle{this};
  std::unique_ptr<BucketState> root;

  // Write transactions only.
  Freelist freelist;
  std::map<uint64_t, std::string> dirty;  // pages this commit writes, by id
  std::vector<uint64_t> allocated;
  // Set once the meta's write has begun: from then on a failure may leave the new meta on disk.
  bool metaWriteStarted = false;

  base::Result<PageBuf> Page(uint64_t id) { return db->ReadTreePage(id, meta.pgid); }
  // Takes count consecutive pages from the free list or at the high-water mark; the zeroed page buffer
  // goes into dirty.
  base::Result<uint64_t> Allocate(size_t count);
  base::Error Free(uint64_t id, uint64_t overflow);
  // Writes the changed pages and the new free list, syncs, writes the meta, syncs, and makes the commit
  // the file's current one. A failure leaves the current meta and the file's free list as they were (the
  // file's known length and mapping size may have grown); when metaWriteStarted, the caller must keep the
  // allocated pages out of use.
  base::Error Commit();

 private:
  base::Error Grow(int64_t size);
};

}  // namespace orvidel::kv::detail
