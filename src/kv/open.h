#pragma once

#include "base/error.h"
#include "kv/db.h"
#include "kv/db_state.h"
#include "kv/file.h"

// The steps of opening a file, run by DB::Open on its calling thread before any transaction exists.
namespace orvidel::kv::detail {

// Takes the file's exclusive lock: one try at once, then one every 50 ms on opts.clock (the system clock
// when unset) until more than opts.timeout minus 50 ms has passed, which fails with "timeout" (IsTimeout); a
// zero time-out waits for ever. Any other failure of the lock is returned at once.
base::Error LockFile(File& f, const Options& opts);

// Reads the locked db.file into db: initialises an empty file, and one that holds only part of a first
// set-up cut short (setting setUpAgain), chooses the current meta (the valid one with the higher txid,
// page 0 on a tie), checks its bounds and loads the free list; sets pageSize, meta, fileSize, mapSize,
// freelist and freelistOverflow. For a file that stores no free list, the list is rebuilt from the pages
// its trees reach and meta.freelist stays kNoFreelist: the caller commits once to store it.
base::Error LoadFile(DBState& db);

}  // namespace orvidel::kv::detail
