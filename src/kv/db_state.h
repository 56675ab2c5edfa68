#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "kv/file.h"
#include "kv/format.h"
#include "kv/freelist.h"
#include "kv/page_cache.h"

namespace orvidel::kv::detail {

// The state of one open file. The DB handle owns it and the File in it; a transaction reaches it by
// pointer while it runs, which Close makes safe by waiting for every transaction to end.
//
// Who may touch what:
// - file (the pointer), path, pageSize and setUpAgain are set by Open before the first transaction and
//   never change.
// - mu guards open, meta and readers, and cv tells Close that the last reader has ended. It is held only
//   for those fields, never around a call of the file or another lock.
// - writer is held by a write transaction from its begin to its end, and by Close while it ends the file.
//   It guards freelist, freelistOverflow, mapSize and the quarantine, and only its holder (or Open,
//   before there are transactions) calls the file's writing operations. mu may be taken inside it, never
//   the other way round.
// - fileSize is read by any thread to bound its reads; only the writer raises it.
// - cache has a lock of its own; any thread may use it.
// Reads of pages take no lock of this state, so readers run beside the writer and each other.
struct DBState {
  std::unique_ptr<File> file;
  std::string path;
  uint32_t pageSize = 0;
  bool setUpAgain = false;  // Open found part of an interrupted first set-up and set the file up anew

  std::mutex writer;

  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  format::Meta meta;                // the current commit
  std::multiset<uint64_t> readers;  // the commits that running read transactions see

  std::atomic<int64_t> fileSize{0};  // the file's known length; it only grows

  // The writer's.
  Freelist freelist;
  uint32_t freelistOverflow = 0;
  int64_t mapSize = 0;
  // Pages of a commit that failed while or after its meta was written: that meta may have reached the
  // disk, so its pages stay untouched until a later commit replaces it, and the high-water mark does not
  // fall below quarantineHwm.
  std::vector<uint64_t> quarantine;
  uint64_t quarantineHwm = 0;

  PageCache cache;

  // A checked branch or leaf page below the high-water mark hwm, from the cache or the file.
  base::Result<PageBuf> ReadTreePage(uint64_t id, uint64_t hwm);
  // Any page with its overflow, bounds-checked against hwm and the file's length.
  base::Result<PageBuf> ReadRawPage(uint64_t id, uint64_t hwm);
  // Keeps the pages of a failed commit whose meta may be on disk, with its high-water mark (the writer's).
  void Quarantine(const std::vector<uint64_t>& pages, uint64_t hwm);
};

}  // namespace orvidel::kv::detail
