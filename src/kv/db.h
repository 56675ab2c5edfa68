#pragma once

// A single-file transactional key/value store: a copy-on-write tree of pages with two alternating meta
// pages, named buckets of byte keys and values, a free list, one writer at a time beside any number of
// readers, and an exclusive lock on the file against other processes. The layout is in format.h.
//
// Ownership: a DB owns its File (the one Open opened by path, or the one it was given) and closes it in
// Close; a failed Open closes it too. A transaction exists only while its function runs: the Tx and the
// Buckets reached through it are the engine's, valid until that function returns, and used only by the
// thread that runs it. Values that Get returns are copies; the views that ForEach hands its function are
// valid during that call only.
//
// Threads: any thread may call Open, View, Update, Close, Path and String, also several at once on one DB.
// Read transactions (View) run beside each other and beside the write transaction, each seeing the last
// commit before it began; write transactions (Update) run one at a time, a second waiting until the first
// has committed or rolled back. Neither kind waits for the other.
//
// Calls from inside a transaction's function, on the same DB:
// - View is safe: it sees the last commit, not the changes of an enclosing Update.
// - Update inside Update deadlocks (the writer's lock is not recursive). Update inside View works, but
//   deadlocks when another thread begins Close meanwhile, since Close waits for the View and holds the lock
//   that Update waits for.
// - Close, and destroying the DB, deadlock inside either: Close waits for every running transaction.
// A function that throws ends its transaction like a failure (nothing is committed); the exception passes
// on.
//
// Failures are values. Opening gives "timeout" (IsTimeout), "invalid database", "version mismatch", "checksum
// error", "file size too small", a damaged page's failure naming the page, or the system's error; after Close
// every transaction gives "database not open".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "kv/file.h"

namespace orvidel::kv {

namespace detail {
struct BucketState;
struct TxState;
struct DBState;
}  // namespace detail

struct Options {
  // How long to wait for the file lock; zero waits for ever.
  std::chrono::milliseconds timeout{0};
  // The mode of a file that open creates (the umask applies).
  int mode = 0600;
  // The clock of the lock polling; the system clock when unset.
  std::shared_ptr<base::Clock> clock;
};

// A bucket within a transaction; valid until the transaction ends, on its thread only. Changes fail with
// "tx not writable" in a read transaction; keys are 1 to 32768 bytes ("key required", "key too large"),
// values at most 2147483646 ("value too large"), and a name is either a plain key or a sub-bucket
// ("incompatible value" for the other kind).
class Bucket {
 public:
  // The value of a plain key; nothing when the key is missing or names a sub-bucket.
  base::Result<std::optional<std::string>> Get(std::string_view key);
  base::Error Put(std::string_view key, std::string_view value);
  // Removing a key that is not there succeeds.
  base::Error Delete(std::string_view key);
  // A sub-bucket, or nullptr when there is none of that name.
  base::Result<Bucket*> Child(std::string_view name);
  base::Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  // Every element in key order: the value of a plain key, or nullptr for a sub-bucket. A failure that fn
  // returns stops the walk and is returned. fn may read this bucket and open or change its sub-buckets,
  // but must not change this bucket itself: the elements being walked would move under it.
  base::Error ForEach(
      const std::function<base::Error(std::string_view key, const std::string_view* value)>& fn);

 private:
  friend struct detail::BucketState;
  explicit Bucket(detail::BucketState* s) : s_(s) {}
  detail::BucketState* s_;
};

// A transaction as its function sees it; valid until that function returns, on its thread only.
class Tx {
 public:
  bool writable() const;
  // The id of the commit this transaction reads (a write transaction: the id it commits under).
  uint64_t id() const;
  // Top-level buckets, as Bucket's sub-buckets; ForEach gives their names in order.
  base::Result<Bucket*> Child(std::string_view name);
  base::Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  base::Error ForEach(const std::function<base::Error(std::string_view name)>& fn);

 private:
  friend struct detail::TxState;
  explicit Tx(detail::TxState* t) : t_(t) {}
  detail::TxState* t_;
};

class DB {
 public:
  // Opens or creates the file: takes the lock (polled every 50 ms up to the time-out, then "timeout"),
  // initialises an empty file, validates the metas and loads the free list. A file that holds only part of
  // a first set-up that a power cut interrupted (nothing but zeros and some of the new file's pages, no
  // longer than its first commit makes it) holds no commit: it is set up again like an empty one, which
  // SetUpAgain then tells. Blocks the calling thread while another holder has the lock, also one in this
  // process: a file already open here is opened again only after its Close.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path, const Options& opts);
  static base::Result<std::unique_ptr<DB>> Open(std::unique_ptr<File> file, const Options& opts);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for the running write transaction and all read transactions, then releases the lock and closes
  // the file; transactions that begin meanwhile fail with "database not open", as every one does
  // afterwards. Closing again does nothing and succeeds, returning at once even while the first Close still
  // waits. Never from inside a transaction of this DB (see above).
  base::Error Close();

  // A read transaction over the last commit before it began: runs fn on the calling thread and returns its
  // failure. Changes through its Tx fail with "tx not writable".
  base::Error View(const std::function<base::Error(Tx&)>& fn);
  // A write transaction: committed when fn succeeds, rolled back (nothing written) when it fails, whose
  // failure is then returned unchanged. Update returns once the commit is durable. A commit's failure (the
  // system's error of a write or a sync, a damaged page met on the way) leaves the last commit current for
  // this DB; when it comes after the new meta's write began, the next open may find that commit whole.
  base::Error Update(const std::function<base::Error(Tx&)>& fn);

  // Any time, from any thread.
  const std::string& Path() const;
  // Whether Open set up again a file that held only part of an interrupted first set-up.
  bool SetUpAgain() const;
  // DB<"path">.
  std::string String() const;

 private:
  explicit DB(std::shared_ptr<detail::DBState> s);
  std::shared_ptr<detail::DBState> s_;
};

}  // namespace orvidel::kv
