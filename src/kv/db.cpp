#include "kv/db.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include "base/text.h"
#include "kv/internal.h"

namespace orvidel::kv {

using base::Error;
using base::Result;
using base::Str;
using format::Meta;

namespace detail {

// ---- Freelist
// ----------------------------------------------------------------------------------------------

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

Error Freelist::Free(uint64_t txid, uint64_t id, uint64_t overflow, uint64_t hwm) {
  if (id < 2) return Error(Str("page ", id, ": a meta page cannot be freed"));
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

void Freelist::Reserve(uint64_t txid, uint64_t id) {
  if (pendingSet_.count(id)) return;
  if (auto it = std::lower_bound(ids_.begin(), ids_.end(), id); it != ids_.end() && *it == id) ids_.erase(it);
  pending_[txid].push_back(id);
  pendingSet_.insert(id);
}

void Freelist::Release(uint64_t txid) {
  std::vector<uint64_t> released;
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

// ---- PageCache
// ---------------------------------------------------------------------------------------------

PageBuf PageCache::Get(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : it->second;
}

void PageCache::Put(uint64_t id, PageBuf page) {
  std::lock_guard lk(mu_);
  if (page->size() > kCapacity / 4) {
    if (auto it = pages_.find(id); it != pages_.end()) {
      bytes_ -= it->second->size();
      pages_.erase(it);
    }
    return;
  }
  if (bytes_ + page->size() > kCapacity) {
    pages_.clear();
    bytes_ = 0;
  }
  auto& slot = pages_[id];
  if (slot) bytes_ -= slot->size();
  bytes_ += page->size();
  slot = std::move(page);
}

void PageCache::Erase(uint64_t id) {
  std::lock_guard lk(mu_);
  if (auto it = pages_.find(id); it != pages_.end()) {
    bytes_ -= it->second->size();
    pages_.erase(it);
  }
}

// ---- page reads
// --------------------------------------------------------------------------------------------

Result<PageBuf> Shared::ReadRawPage(uint64_t id, uint64_t hwm) {
  if (id < 2) return Error(Str("page ", id, ": a meta page where a data page belongs"));
  if (id >= hwm) return Error(Str("page ", id, ": beyond the high-water mark ", hwm));
  const int64_t size = fileSize.load(std::memory_order_relaxed);
  const uint64_t P = pageSize;
  const auto off = format::PageOffset(id, P);
  const auto end = format::PageOffset(id + 1, P);
  if (!off || !end || *end > size) return Error(Str("page ", id, ": beyond the end of the file"));
  std::string head(pageSize, '\0');
  auto got = file->ReadAt(head.data(), head.size(), *off);
  if (!got.ok()) return got.error().Wrap(Str("page ", id));
  if (*got < head.size()) return Error(Str("page ", id, ": beyond the end of the file"));
  const auto h = format::ReadHeader(format::U8(head.data()));
  if (h.id != id) return Error(Str("page ", id, ": its header names page ", h.id));
  if (h.overflow > 0) {
    const uint64_t last = id + uint64_t{h.overflow} + 1;
    if (last > hwm) return Error(Str("page ", id, ": overflow beyond the high-water mark ", hwm));
    const auto lastEnd = format::PageOffset(last, P);
    if (!lastEnd || *lastEnd > size) return Error(Str("page ", id, ": overflow beyond the end of the file"));
    const uint64_t want = (uint64_t{h.overflow} + 1) * P;
    if (want > std::numeric_limits<size_t>::max() / 2) return Error(Str("page ", id, ": too large to read"));
    const auto total = static_cast<size_t>(want);
    try {
      head.resize(total);
    } catch (const std::bad_alloc&) {
      return Error(Str("page ", id, ": too large to read"));
    }
    auto more = file->ReadAt(head.data() + P, total - P, *end);
    if (!more.ok()) return more.error().Wrap(Str("page ", id));
    if (*more < total - P) return Error(Str("page ", id, ": overflow beyond the end of the file"));
  }
  return PageBuf(std::make_shared<const std::string>(std::move(head)));
}

Result<PageBuf> Shared::ReadTreePage(uint64_t id, uint64_t hwm) {
  if (id >= 2 && id < hwm) {
    if (PageBuf p = cache.Get(id)) {
      const auto h = format::ReadHeader(format::U8(p->data()));
      if (id + uint64_t{h.overflow} < hwm) return p;
    }
  }
  auto p = ReadRawPage(id, hwm);
  if (!p.ok()) return p;
  const PageBuf& buf = *p;
  if (auto err = format::TreePage::Check(format::U8(buf->data()), buf->size(), Str("page ", id))) return err;
  cache.Put(id, buf);
  return p;
}

// ---- transactions
// ------------------------------------------------------------------------------------------

TxState::TxState(Shared* d, bool w, const Meta& m) : db(d), writable(w), meta(m) {
  root = std::make_unique<BucketState>(this, nullptr, std::string(), meta.root);
}

Result<uint64_t> TxState::Allocate(size_t count) {
  uint64_t id = freelist.Allocate(count);
  if (id == 0) {
    id = meta.pgid;
    const auto need = format::PageOffset(id + count + 1, db->pageSize);
    if (!need || id + count + 1 < id) return Error(Str("page ", id, ": beyond every file offset"));
    if (*need >= db->mapSize) {
      auto size = db->file->Size();
      if (!size.ok()) return size.error();
      db->mapSize = std::max(db->mapSize, format::MapSize(std::max(*size, *need), db->pageSize));
    }
    meta.pgid += count;
  }
  std::string page(count * db->pageSize, '\0');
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
  if (auto err = root->Rebalance()) return err;
  if (auto err = root->Spill()) return err;
  meta.root = root->rec;

  // The new free list replaces the old one, whose pages are freed like any other.
  if (meta.freelist != format::kNoFreelist) {
    if (auto err = Free(meta.freelist, db->freelistOverflow)) return err;
  }
  const uint64_t opgid = meta.pgid;
  const size_t flPages = format::FreelistSize(freelist.Count()) / P + 1;
  auto flId = Allocate(flPages);
  if (!flId.ok()) return flId.error();
  format::WriteFreelist(format::U8(dirty[*flId].data()), freelist.All());
  meta.freelist = *flId;
  if (meta.pgid > opgid) {
    const auto size = format::PageOffset(meta.pgid + 1, P);
    if (!size) return Error(Str("page ", meta.pgid, ": beyond every file offset"));
    if (auto err = Grow(*size)) return err;
  }

  int64_t end = 0;
  for (const auto& [id, page] : dirty) {
    const auto off = format::PageOffset(id, P);
    if (!off || static_cast<uint64_t>(INT64_MAX - *off) < page.size()) {
      return Error(Str("page ", id, ": beyond every file offset"));
    }
    if (auto err = db->file->WriteAt(page.data(), page.size(), *off)) return err;
    end = std::max(end, *off + static_cast<int64_t>(page.size()));
  }
  if (auto err = db->file->DataSync()) return err;

  // Readers of the new commit find its pages in the cache or on disk, never an older version.
  if (db->fileSize.load() < end) db->fileSize.store(end);
  for (auto& [id, page] : dirty) {
    if (id == *flId) {
      db->cache.Erase(id);
    } else {
      db->cache.Put(id, std::make_shared<const std::string>(std::move(page)));
    }
  }

  metaWriteStarted = true;
  const std::string metaPage = format::MetaPage(meta);
  if (auto err =
          db->file->WriteAt(metaPage.data(), metaPage.size(), static_cast<int64_t>((meta.txid % 2) * P))) {
    return err;
  }
  if (auto err = db->file->DataSync()) return err;

  db->freelist = std::move(freelist);
  db->freelistOverflow = static_cast<uint32_t>(flPages - 1);
  db->quarantine.clear();
  db->quarantineHwm = 0;
  std::lock_guard lk(db->mu);
  db->meta = meta;
  return {};
}

}  // namespace detail

using detail::Shared;
using detail::TxState;

// ---- Tx handle
// ---------------------------------------------------------------------------------------------

bool Tx::writable() const {
  return t_->writable;
}
uint64_t Tx::id() const {
  return t_->meta.txid;
}

Result<Bucket*> Tx::Child(std::string_view name) {
  auto b = t_->root->Child(name);
  if (!b.ok()) return b.error();
  return *b ? &(*b)->handle : nullptr;
}

Result<Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  auto b = t_->root->CreateChild(name);
  if (!b.ok()) return b.error();
  return &(*b)->handle;
}

Error Tx::ForEach(const std::function<Error(std::string_view)>& fn) {
  return t_->root->ForEach([&](std::string_view k, const std::string_view* v) -> Error {
    if (v) return {};
    return fn(k);
  });
}

// ---- DB
// ----------------------------------------------------------------------------------------------------

namespace {

uint32_t SystemPageSize() {
  const long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<uint32_t>(p) : 4096;
}

// Meta validity, with the page size checked against what the file is read with.
Error CheckMeta(const Meta& m, uint32_t expectPageSize) {
  if (auto err = format::ValidateMeta(m)) return err;
  if (m.pageSize < format::kMinPageSize || m.pageSize > format::kMaxPageSize)
    return Error("invalid database");
  if (expectPageSize != 0 && m.pageSize != expectPageSize) return Error("invalid database");
  return {};
}

// The first four pages of a new file: both metas, an empty free list and the empty root leaf.
std::string InitialPages(uint32_t P) {
  std::string buf(4 * size_t{P}, '\0');
  auto* b = format::U8(buf.data());
  for (uint64_t i = 0; i < 2; i++) {
    Meta m;
    m.pageSize = P;
    m.root = {3, 0};
    m.freelist = 2;
    m.pgid = 4;
    m.txid = i;
    format::WriteHeader(b + i * P, {i, format::kMetaPage, 0, 0});
    format::WriteMeta(b + i * P + format::kPageHeaderSize, m);
  }
  format::WriteHeader(b + 2 * P, {2, format::kFreelistPage, 0, 0});
  format::WriteHeader(b + 3 * P, {3, format::kLeafPage, 0, 0});
  return buf;
}

Error Initialize(File& f, uint32_t P) {
  const std::string pages = InitialPages(P);
  Error err = f.WriteAt(pages.data(), pages.size(), 0);
  if (!err) err = f.DataSync();
  if (err) {
    // A half-initialised file would fail every later open; an empty one is initialised again.
    if (!f.Truncate(0)) (void)f.Sync();
  }
  return err;
}

// Every page reachable from the root bucket, for a file that stores no free list.
Result<std::vector<uint64_t>> ReachablePages(Shared& db, const Meta& meta) {
  std::unordered_set<uint64_t> seen;
  std::vector<uint64_t> stack{meta.root.root};
  std::vector<std::pair<std::string, std::string>> images;  // inline bucket images and their labels
  auto visitLeafValues = [&](const format::TreePage& tp, const std::string& where) -> Error {
    for (size_t i = 0; i < tp.count(); i++) {
      if (!(tp.flags(i) & format::kBucketLeafFlag)) continue;
      auto bv = format::ParseBucketValue(tp.value(i), where);
      if (!bv.ok()) return bv.error();
      if (bv->rec.root != 0) {
        stack.push_back(bv->rec.root);
      } else {
        images.emplace_back(std::string(bv->image), "inline bucket in " + where);
      }
    }
    return {};
  };
  while (!stack.empty() || !images.empty()) {
    if (!images.empty()) {
      auto [img, where] = std::move(images.back());
      images.pop_back();
      if (auto err = visitLeafValues(format::TreePage(format::U8(img.data()), img.size()), where)) return err;
      continue;
    }
    const uint64_t id = stack.back();
    stack.pop_back();
    auto page = db.ReadTreePage(id, meta.pgid);
    if (!page.ok()) return page.error();
    const auto h = format::ReadHeader(format::U8((*page)->data()));
    for (uint64_t p = id; p <= id + h.overflow; p++) {
      if (!seen.insert(p).second) return Error(Str("page ", p, ": referenced twice"));
    }
    format::TreePage tp(format::U8((*page)->data()), (*page)->size());
    if (tp.leaf()) {
      if (auto err = visitLeafValues(tp, Str("page ", id))) return err;
    } else {
      for (size_t i = 0; i < tp.count(); i++) stack.push_back(tp.child(i));
    }
  }
  std::vector<uint64_t> free;
  for (uint64_t p = 2; p < meta.pgid; p++) {
    if (!seen.count(p)) free.push_back(p);
  }
  return free;
}

// Ends a read transaction also when its function throws.
struct ReaderGuard {
  Shared& db;
  uint64_t txid;
  ~ReaderGuard() {
    std::lock_guard lk(db.mu);
    db.readers.erase(db.readers.find(txid));
    if (db.readers.empty()) db.cv.notify_all();
  }
};

}  // namespace

DB::DB(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

DB::~DB() {
  (void)Close();
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const Options& opts) {
  auto f = OpenOSFile(path, opts.mode);
  if (!f.ok()) return f.error();
  return Open(std::move(*f), opts);
}

Result<std::unique_ptr<DB>> DB::Open(std::unique_ptr<File> file, const Options& opts) {
  auto s = std::make_shared<Shared>();
  s->path = file->Path();
  s->file = std::move(file);
  File& f = *s->file;
  auto fail = [&](Error err) -> Result<std::unique_ptr<DB>> {
    (void)f.Close();
    return err;
  };
  auto failLocked = [&](Error err) -> Result<std::unique_ptr<DB>> {
    (void)f.Unlock();
    return fail(std::move(err));
  };

  // The lock: tried without blocking, again every 50 ms until the time-out.
  const auto clock = opts.clock ? opts.clock : base::Clock::System();
  const auto start = clock->Now();
  constexpr auto kRetry = std::chrono::milliseconds(50);
  for (;;) {
    Error err;
    const auto r = f.TryLock(&err);
    if (r == File::LockResult::kLocked) break;
    if (r == File::LockResult::kFailed) return fail(err);
    if (opts.timeout.count() != 0 && clock->Now() - start > opts.timeout - kRetry)
      return fail(Error("timeout"));
    clock->Sleep(kRetry);
  }

  auto size = f.Size();
  if (!size.ok()) return failLocked(size.error());
  if (*size == 0) {
    if (auto err = Initialize(f, SystemPageSize())) return failLocked(err);
    size = f.Size();
    if (!size.ok()) return failLocked(size.error());
  }

  std::string probe(format::kProbeSize, '\0');
  auto got = f.ReadAt(probe.data(), probe.size(), 0);
  if (!got.ok()) return failLocked(got.error());
  if (*got < probe.size()) return failLocked(Error("invalid database"));
  const Meta m0 = format::ReadMeta(format::U8(probe.data()) + format::kPageHeaderSize);
  Error err0 = CheckMeta(m0, 0);
  const uint32_t P = err0 ? SystemPageSize() : m0.pageSize;
  if (*size < 2 * int64_t{P}) return failLocked(Error("file size too small"));

  uint8_t rec1[format::kMetaSize];
  got = f.ReadAt(rec1, sizeof rec1, int64_t{P} + static_cast<int64_t>(format::kPageHeaderSize));
  if (!got.ok()) return failLocked(got.error());
  const Meta m1 = format::ReadMeta(rec1);
  Error err1 = CheckMeta(m1, P);
  if (err0 && err1) return failLocked(err0);

  Meta meta;
  if (err1 || (!err0 && m0.txid >= m1.txid)) {
    meta = m0;
  } else {
    meta = m1;
  }
  s->pageSize = P;
  s->meta = meta;
  s->fileSize.store(*size);
  s->mapSize = format::MapSize(*size, P);

  const std::string slot = Str("page ", meta.txid % 2);
  if (meta.pgid < 2 || meta.root.root < 2 || meta.root.root >= meta.pgid) {
    return failLocked(
        Error(Str(slot, ": root page ", meta.root.root, " outside the file's ", meta.pgid, " pages")));
  }
  // Every page below the high-water mark was written before the meta that names it, so the file holds
  // them all. A mark beyond the file is damage: trusted, the next commit would place pages far beyond the
  // end, or at offsets that wrap around onto the live pages.
  const uint64_t pages = static_cast<uint64_t>(*size) / P;
  if (meta.pgid > pages) {
    return failLocked(Error(Str(slot, ": ", meta.pgid, " pages in use, more than the file's ", pages)));
  }
  const bool rebuild = meta.freelist == format::kNoFreelist;
  if (!rebuild) {
    auto fl = s->ReadRawPage(meta.freelist, meta.pgid);
    if (!fl.ok()) return failLocked(fl.error());
    const std::string where = Str("page ", meta.freelist);
    auto ids = format::ReadFreelist(format::U8((*fl)->data()), (*fl)->size(), where);
    if (!ids.ok()) return failLocked(ids.error());
    std::sort(ids->begin(), ids->end());
    for (size_t i = 0; i < ids->size(); i++) {
      const uint64_t id = (*ids)[i];
      if (id < 2 || id >= meta.pgid) {
        return failLocked(Error(Str(where, ": free page ", id, " outside the file's ", meta.pgid, " pages")));
      }
      if (i > 0 && (*ids)[i - 1] == id)
        return failLocked(Error(Str(where, ": free page ", id, " listed twice")));
    }
    s->freelist.SetFree(std::move(*ids));
    s->freelistOverflow = format::ReadHeader(format::U8((*fl)->data())).overflow;
  } else {
    auto free = ReachablePages(*s, meta);
    if (!free.ok()) return failLocked(free.error());
    s->freelist.SetFree(std::move(*free));
  }
  s->open = true;

  std::unique_ptr<DB> db(new DB(s));
  if (rebuild) {
    // Store the rebuilt list at once, so the next open need not walk the file again.
    if (auto err = db->Update([](Tx&) { return Error(); })) {
      (void)db->Close();
      return err;
    }
  }
  return db;
}

Error DB::Close() {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->open) return {};
    s_->open = false;
  }
  std::lock_guard w(s_->writer);
  {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->readers.empty(); });
  }
  Error err = s_->file->Unlock();
  Error cerr = s_->file->Close();
  return err ? err : cerr;
}

Error DB::View(const std::function<Error(Tx&)>& fn) {
  Meta meta;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->open) return Error("database not open");
    meta = s_->meta;
    s_->readers.insert(meta.txid);
  }
  ReaderGuard guard{*s_, meta.txid};
  TxState tx(s_.get(), false, meta);
  return fn(tx.handle);
}

Error DB::Update(const std::function<Error(Tx&)>& fn) {
  std::lock_guard w(s_->writer);
  Meta meta;
  uint64_t oldest;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->open) return Error("database not open");
    meta = s_->meta;
    oldest = s_->readers.empty() ? std::numeric_limits<uint64_t>::max() : *s_->readers.begin();
  }
  // The next commit's id must be higher than both metas' ids, or the next open would pick the other meta
  // and lose the commit; only a damaged meta holds the highest id.
  if (meta.txid == std::numeric_limits<uint64_t>::max()) {
    return Error(Str("damaged meta page: transaction id ", meta.txid, " cannot grow"));
  }
  // Pages freed by a commit are reused once no reader of an older commit remains.
  s_->freelist.Release(oldest);
  meta.txid += 1;
  meta.pgid = std::max(meta.pgid, s_->quarantineHwm);
  TxState tx(s_.get(), true, meta);
  tx.freelist = s_->freelist;
  for (uint64_t id : s_->quarantine) tx.freelist.Reserve(meta.txid, id);

  if (auto err = fn(tx.handle)) return err;
  Error err;
  try {
    err = tx.Commit();
  } catch (const std::bad_alloc&) {
    // The commit fails like any other: in memory nothing of it is visible.
    err = Error("cannot allocate memory");
  }
  if (err && tx.metaWriteStarted) {
    s_->quarantine.insert(s_->quarantine.end(), tx.allocated.begin(), tx.allocated.end());
    std::sort(s_->quarantine.begin(), s_->quarantine.end());
    s_->quarantine.erase(std::unique(s_->quarantine.begin(), s_->quarantine.end()), s_->quarantine.end());
    s_->quarantineHwm = std::max(s_->quarantineHwm, tx.meta.pgid);
  }
  return err;
}

const std::string& DB::Path() const {
  return s_->path;
}

std::string DB::String() const {
  return "DB<" + base::Quote(s_->path) + ">";
}

}  // namespace orvidel::kv
