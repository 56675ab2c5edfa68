// links: kv
//
// The store's open of arbitrary bytes: every bucket and key is walked, then one value is written and read
// back. Nothing may end the process, a write that reports success must read back, also after the file is
// opened again, and a file that the open sets up again must have held no commit.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "kv/db.h"
#include "kv/format.h"

namespace {

using namespace orvidel;

// The file in memory; it grows like a sparse file would, within the bound the engine gives it.
class MemFile final : public kv::File {
 public:
  explicit MemFile(std::string* bytes) : b_(bytes) {}
  const std::string& Path() const override { return path_; }
  base::Result<size_t> ReadAt(void* buf, size_t n, int64_t off) override {
    const auto o = static_cast<size_t>(off);
    if (off < 0 || o >= b_->size()) return size_t{0};
    const size_t got = std::min(n, b_->size() - o);
    std::memcpy(buf, b_->data() + o, got);
    return got;
  }
  base::Error WriteAt(const void* buf, size_t n, int64_t off) override {
    if (off < 0 || static_cast<uint64_t>(off) + n > kLimit) return base::Error("file too large");
    const auto o = static_cast<size_t>(off);
    if (b_->size() < o + n) b_->resize(o + n, '\0');
    std::memcpy(b_->data() + o, buf, n);
    return {};
  }
  base::Error DataSync() override { return {}; }
  base::Error Sync() override { return {}; }
  base::Error Truncate(int64_t size) override {
    if (size < 0 || static_cast<uint64_t>(size) > kLimit) return base::Error("file too large");
    b_->resize(static_cast<size_t>(size), '\0');
    return {};
  }
  base::Result<int64_t> Size() override { return static_cast<int64_t>(b_->size()); }
  LockResult TryLock(base::Error*) override { return LockResult::kLocked; }
  base::Error Unlock() override { return {}; }
  base::Error Close() override { return {}; }

 private:
  // Far more than any input grows to when the engine keeps to the file's bounds.
  static constexpr uint64_t kLimit = uint64_t{64} << 20;
  std::string* b_;
  std::string path_ = "fuzz.db";
};

// Walks a bucket and its sub-buckets to the bottom. Buckets nest no deeper than the file has pages (each has
// a root page of its own, or is an inline bucket, which holds no bucket): a deeper walk is a loop.
base::Error WalkBucket(kv::Bucket& b, size_t depth, size_t pages) {
  if (depth > pages + 1) std::abort();
  return b.ForEach([&](std::string_view key, const std::string_view* value) -> base::Error {
    if (value) return base::Error();
    auto child = b.Child(key);
    if (!child.ok()) return child.error();
    if (!*child) return base::Error();
    return WalkBucket(**child, depth + 1, pages);
  });
}

// Gives both meta records a right checksum, so that mutations of their fields reach the checks behind it.
void FixChecksums(std::string& bytes) {
  using namespace orvidel::kv::format;
  auto fix = [&](size_t at) {
    if (bytes.size() < at + kMetaSize) return;
    auto* rec = U8(bytes.data()) + at;
    WriteMeta(rec, ReadMeta(rec));
  };
  fix(kPageHeaderSize);
  if (bytes.size() >= kPageHeaderSize + kMetaSize) {
    const uint32_t P = ReadMeta(U8(bytes.data()) + kPageHeaderSize).pageSize;
    if (P >= kPageHeaderSize) fix(size_t{P} + kPageHeaderSize);
  }
}

// What a file must be for the open to set it up again: no longer than a first set-up makes it (32 KiB with
// 4 KiB pages), and without a valid meta past the new file's transactions 0 and 1 in either slot.
void CheckHeldNoCommit(const std::string& input) {
  using namespace orvidel::kv::format;
  if (input.size() > 32768) std::abort();
  for (const size_t slot : {size_t{0}, size_t{4096}}) {
    if (input.size() < slot + kPageHeaderSize + kMetaSize) continue;
    const Meta m = ReadMeta(U8(input.data()) + slot + kPageHeaderSize);
    if (!ValidateMeta(m) && m.txid > 1) std::abort();
  }
}

std::unique_ptr<kv::DB> Open(std::string* bytes) {
  auto db = kv::DB::Open(std::make_unique<MemFile>(bytes), kv::Options{});
  return db.ok() ? std::move(*db) : nullptr;
}

std::string ReadBack(kv::DB& db, bool* failed) {
  std::string got;
  base::Error err = db.View([&](kv::Tx& tx) -> base::Error {
    auto b = tx.Child("store");
    if (!b.ok()) return b.error();
    if (!*b) return base::Error("no bucket");
    auto v = (*b)->Get("AgentToken");
    if (!v.ok()) return v.error();
    if (!*v) return base::Error("no key");
    got = **v;
    return {};
  });
  *failed = static_cast<bool>(err);
  return got;
}

}  // namespace

// An input of odd length has its last byte dropped and its checksums made right.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size % 2 == 1) {
    bytes.pop_back();
    FixChecksums(bytes);
  }
  const std::string input = bytes;
  auto db = Open(&bytes);
  if (!db) return 0;
  if (db->SetUpAgain()) CheckHeldNoCommit(input);
  const size_t pages = bytes.size() / kv::format::kMinPageSize;
  // A damaged file may well fail the walk; what is looked for is a crash or a read out of bounds.
  (void)db->View([&](kv::Tx& tx) -> base::Error {
    return tx.ForEach([&](std::string_view name) -> base::Error {
      auto b = tx.Child(name);
      if (!b.ok()) return b.error();
      return *b ? WalkBucket(**b, 0, pages) : base::Error();
    });
  });
  const std::string token = "fuzz-token-" + std::to_string(size);
  base::Error err = db->Update([&](kv::Tx& tx) -> base::Error {
    auto b = tx.CreateBucketIfNotExists("store");
    if (!b.ok()) return b.error();
    return (*b)->Put("AgentToken", token);
  });
  if (err) return 0;
  bool failed = false;
  if (ReadBack(*db, &failed) != token || failed) std::abort();
  // What counts is checked below: the file, opened again, gives the token back.
  (void)db->Close();
  db.reset();
  auto again = Open(&bytes);
  if (!again || ReadBack(*again, &failed) != token || failed) std::abort();
  return 0;
}
