#pragma once

// A single-file transactional key/value store: a copy-on-write tree of pages with two alternating meta
// pages, named buckets of byte keys and values, a free list, one writer at a time beside any number of
// readers, and an exclusive lock on the file against other processes. The layout is in format.h.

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

// A bucket within a transaction; valid until the transaction ends.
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
  // returns stops the walk and is returned.
  base::Error ForEach(
      const std::function<base::Error(std::string_view key, const std::string_view* value)>& fn);

 private:
  friend struct detail::BucketState;
  explicit Bucket(detail::BucketState* s) : s_(s) {}
  detail::BucketState* s_;
};

class Tx {
 public:
  bool writable() const;
  // The id of the commit this transaction reads (a write transaction: the id it commits under).
  uint64_t id() const;
  // Top-level buckets.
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
  // initialises an empty file, validates the metas and loads the free list.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path, const Options& opts);
  static base::Result<std::unique_ptr<DB>> Open(std::unique_ptr<File> file, const Options& opts);

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for the running write transaction and all read transactions, then releases the lock and closes
  // the file. Afterwards every transaction fails with "database not open".
  base::Error Close();

  // A read transaction over the last commit before it began.
  base::Error View(const std::function<base::Error(Tx&)>& fn);
  // A write transaction: committed when fn succeeds, rolled back (nothing written) when it fails.
  base::Error Update(const std::function<base::Error(Tx&)>& fn);

  const std::string& Path() const;
  // DB<"path">.
  std::string String() const;

 private:
  explicit DB(std::shared_ptr<detail::DBState> s);
  std::shared_ptr<detail::DBState> s_;
};

}  // namespace orvidel::kv
