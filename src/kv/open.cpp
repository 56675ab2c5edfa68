#include "kv/open.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "kv/format.h"

namespace orvidel::kv::detail {

using base::Error;
using base::Result;
using base::Str;
using format::Meta;

namespace {

uint32_t SystemPageSize() {
  const long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<uint32_t>(p) : 4096;
}

// ---- a new file ------------------------------------------------------------------------------------------

// The first pages of a new file: both metas, an empty free list and the empty root leaf.
std::string InitialPages(uint32_t P) {
  std::string buf(format::kNewFilePages * size_t{P}, '\0');
  auto* b = format::U8(buf.data());
  for (const uint64_t id : {format::kMetaPage0, format::kMetaPage1}) {
    Meta m;
    m.pageSize = P;
    m.root = {format::kFirstRootPage, 0};
    m.freelist = format::kFirstFreelistPage;
    m.pgid = format::kNewFilePages;
    m.txid = id;
    format::WriteHeader(b + id * P, {id, format::kMetaPageFlag, 0, 0});
    format::WriteMeta(b + id * P + format::kPageHeaderSize, m);
  }
  format::WriteHeader(b + format::kFirstFreelistPage * P,
                      {format::kFirstFreelistPage, format::kFreelistPageFlag, 0, 0});
  format::WriteHeader(b + format::kFirstRootPage * P, {format::kFirstRootPage, format::kLeafPageFlag, 0, 0});
  return buf;
}

Error Initialize(File& f, uint32_t P) {
  const std::string pages = InitialPages(P);
  Error err = f.WriteAt(pages.data(), pages.size(), 0);
  if (!err) err = f.DataSync();
  if (err) {
    // A half-initialised file would fail every later open; an empty one is initialised again. Cutting it
    // back is best effort: the write's failure is the one returned.
    if (!f.Truncate(0)) (void)f.Sync();
  }
  return err;
}

// ---- a first set-up cut short ----------------------------------------------------------------------------

// The unit that a disk writes whole: after a power cut each one holds its old bytes or its new ones.
constexpr size_t kSectorSize = 512;

// The length a new file reaches with its first commit of a root leaf and a free list: its four pages, the
// two new ones and the page past them that a growing commit makes room for, rounded up to the mapping size
// (32 KiB with 4 KiB pages).
int64_t SetUpSize(uint32_t P) {
  return format::MapSize(int64_t{P} * (format::kNewFilePages + 3), P);
}

// Whether the file holds nothing but part of a first set-up that a power cut interrupted. The set-up writes
// the initial pages into the empty file at once and syncs them; the first commit grows the file only after
// that sync. A cut before it may leave the file at any length with each sector of those pages still zero
// or already written, which fails every open (no valid meta, a free list or root leaf of zeros) or the
// first commit. Such a file holds no commit: the only metas it can hold are the initial ones of
// transactions 0 and 1. Anything else in those pages, and a file longer than the first set-up makes it,
// may be a commit or no store file at all, so it keeps its failure and is never written over.
Result<bool> InterruptedSetUp(File& f, int64_t size, uint32_t P) {
  if (size > SetUpSize(P)) return false;
  const std::string initial = InitialPages(P);
  std::string head(static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(initial.size()))), '\0');
  auto got = f.ReadAt(head.data(), head.size(), 0);
  if (!got.ok()) return got.error();
  head.resize(*got);
  bool whole = head.size() == initial.size();
  for (size_t at = 0; at < head.size(); at += kSectorSize) {
    const std::string_view sector = std::string_view(head).substr(at, kSectorSize);
    if (sector == std::string_view(initial).substr(at, sector.size())) continue;
    if (sector.find_first_not_of('\0') != std::string_view::npos) return false;
    whole = false;
  }
  return !whole;
}

// ---- the current meta ------------------------------------------------------------------------------------

// Meta validity, with the page size checked against what the file is read with.
Error CheckMeta(const Meta& m, uint32_t expectPageSize) {
  if (auto err = format::ValidateMeta(m)) return err;
  if (m.pageSize < format::kMinPageSize || m.pageSize > format::kMaxPageSize)
    return Error("invalid database");
  if (expectPageSize != 0 && m.pageSize != expectPageSize) return Error("invalid database");
  return {};
}

// The valid meta with the higher txid, page 0's on a tie. Page 0's meta gives the page size the file is
// read with (the system's when it is not valid), which page 1's must match; with neither valid, page 0's
// failure.
Result<Meta> ReadCurrentMeta(File& f, int64_t size) {
  std::string probe(format::kProbeSize, '\0');
  auto got = f.ReadAt(probe.data(), probe.size(), 0);
  if (!got.ok()) return got.error();
  if (*got < probe.size()) return Error("invalid database");
  const Meta m0 = format::ReadMeta(format::U8(probe.data()) + format::kPageHeaderSize);
  Error err0 = CheckMeta(m0, 0);
  const uint32_t P = err0 ? SystemPageSize() : m0.pageSize;
  if (size < 2 * int64_t{P}) return Error("file size too small");

  uint8_t rec1[format::kMetaSize];
  got = f.ReadAt(rec1, sizeof rec1, static_cast<int64_t>(format::kMetaPage1 * P + format::kPageHeaderSize));
  if (!got.ok()) return got.error();
  const Meta m1 = format::ReadMeta(rec1);
  Error err1 = CheckMeta(m1, P);
  if (err0 && err1) return err0;
  if (err1 || (!err0 && m0.txid >= m1.txid)) return m0;
  return m1;
}

// Every page below the high-water mark was written before the meta that names it, so the file holds them
// all. A mark beyond the file is damage: trusted, the next commit would place pages far beyond the end, or
// at offsets that wrap around onto the live pages.
Error CheckMetaBounds(const Meta& meta, int64_t size) {
  const std::string slot = Str("page ", format::MetaPageFor(meta.txid));
  if (meta.pgid < format::kFirstDataPage || meta.root.root < format::kFirstDataPage ||
      meta.root.root >= meta.pgid) {
    return Error(Str(slot, ": root page ", meta.root.root, " outside the file's ", meta.pgid, " pages"));
  }
  const uint64_t pages = static_cast<uint64_t>(size) / meta.pageSize;
  if (meta.pgid > pages)
    return Error(Str(slot, ": ", meta.pgid, " pages in use, more than the file's ", pages));
  return {};
}

// ---- the free list ---------------------------------------------------------------------------------------

// The free list that the current meta names, checked against the high-water mark.
Error LoadFreelist(DBState& db) {
  const Meta& meta = db.meta;
  auto fl = db.ReadRawPage(meta.freelist, meta.pgid);
  if (!fl.ok()) return fl.error();
  const std::string where = Str("page ", meta.freelist);
  auto ids = format::ReadFreelist(format::U8((*fl)->data()), (*fl)->size(), where);
  if (!ids.ok()) return ids.error();
  std::sort(ids->begin(), ids->end());
  for (size_t i = 0; i < ids->size(); i++) {
    const uint64_t id = (*ids)[i];
    if (id < format::kFirstDataPage || id >= meta.pgid) {
      return Error(Str(where, ": free page ", id, " outside the file's ", meta.pgid, " pages"));
    }
    if (i > 0 && (*ids)[i - 1] == id) return Error(Str(where, ": free page ", id, " listed twice"));
  }
  db.freelist.SetFree(std::move(*ids));
  db.freelistOverflow = format::ReadHeader(format::U8((*fl)->data())).overflow;
  return {};
}

// For a file that stores no free list: every page below the high-water mark that no tree reaches.
Error RebuildFreelist(DBState& db) {
  const Meta& meta = db.meta;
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
  for (uint64_t p = format::kFirstDataPage; p < meta.pgid; p++) {
    if (!seen.count(p)) free.push_back(p);
  }
  db.freelist.SetFree(std::move(free));
  return {};
}

}  // namespace

Error LockFile(File& f, const Options& opts) {
  const auto clock = opts.clock ? opts.clock : base::Clock::System();
  const auto start = clock->Now();
  constexpr auto kRetry = std::chrono::milliseconds(50);
  for (;;) {
    Error err;
    const auto r = f.TryLock(&err);
    if (r == File::LockResult::kLocked) return {};
    if (r == File::LockResult::kFailed) return err;
    if (opts.timeout.count() != 0 && clock->Now() - start > opts.timeout - kRetry)
      return Error::Timeout("timeout");
    clock->Sleep(kRetry);
  }
}

Error LoadFile(DBState& db) {
  File& f = *db.file;
  auto size = f.Size();
  if (!size.ok()) return size.error();
  const uint32_t P = SystemPageSize();
  if (*size != 0) {
    auto torn = InterruptedSetUp(f, *size, P);
    if (!torn.ok()) return torn.error();
    db.setUpAgain = *torn;
  }
  if (*size == 0 || db.setUpAgain) {
    if (auto err = Initialize(f, P)) return err;
    size = f.Size();
    if (!size.ok()) return size.error();
  }
  auto meta = ReadCurrentMeta(f, *size);
  if (!meta.ok()) return meta.error();
  db.pageSize = meta->pageSize;
  db.meta = *meta;
  db.fileSize.store(*size);
  db.mapSize = format::MapSize(*size, db.pageSize);
  if (auto err = CheckMetaBounds(db.meta, *size)) return err;
  return db.meta.freelist == format::kNoFreelist ? RebuildFreelist(db) : LoadFreelist(db);
}

}  // namespace orvidel::kv::detail
