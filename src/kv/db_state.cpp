/*
 * Reads pages of the file for transactions and keeps the pages of failed commits aside.
 * ReadRawPage bounds a page by the first data page, the caller's high-water mark and the known
 * file length, then reads its first page and any overflow pages after it. ReadTreePage adds the
 * tree page check and a cache in front of it.
 */
#include "kv/db_state.h"

#include <algorithm>
#include <limits>
#include <new>

#include "base/text.h"

namespace orvidel::kv::detail {

using base::Error;
using base::Result;
using base::Str;

Result<PageBuf> DBState::ReadRawPage(uint64_t id, uint64_t hwm) {
  if (id < format::kFirstDataPage) return Error(Str("page ", id, ": a meta page where a data page belongs"));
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
    // last is the page after the run: with id 10 and overflow 2 the run is pages 10 to 12, so last
    // is 13, which must not exceed hwm, and want is 3 page sizes.
    const uint64_t last = id + uint64_t{h.overflow} + 1;
    if (last > hwm) return Error(Str("page ", id, ": overflow beyond the high-water mark ", hwm));
    const auto lastEnd = format::PageOffset(last, P);
    if (!lastEnd || *lastEnd > size) return Error(Str("page ", id, ": overflow beyond the end of the file"));
    const uint64_t want = (uint64_t{h.overflow} + 1) * P;
    // Sizes above half the range of size_t are refused before the resize, and a failed allocation
    // below that gives the same failure.
    if (want > std::numeric_limits<size_t>::max() / 2) return Error(Str("page ", id, ": too large to read"));
    const auto total = static_cast<size_t>(want);
    try {
      head.resize(total);
    } catch (const std::bad_alloc&) {
      return Error(Str("page ", id, ": too large to read"));
    }
    // Overflow pages follow the first page directly, so the rest is read from end, the offset of
    // page id + 1.
    auto more = file->ReadAt(head.data() + P, total - P, *end);
    if (!more.ok()) return more.error().Wrap(Str("page ", id));
    if (*more < total - P) return Error(Str("page ", id, ": overflow beyond the end of the file"));
  }
  return PageBuf(std::make_shared<const std::string>(std::move(head)));
}

Result<PageBuf> DBState::ReadTreePage(uint64_t id, uint64_t hwm) {
  if (id >= format::kFirstDataPage && id < hwm) {
    // A cached page is reused only when its whole run, id through id + overflow, lies below this
    // caller's hwm; otherwise the file read applies every bounds check again.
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

// Kept sorted and free of duplicates, so repeated failures sharing pages list each page once;
// quarantineHwm only rises.
void DBState::Quarantine(const std::vector<uint64_t>& pages, uint64_t hwm) {
  quarantine.insert(quarantine.end(), pages.begin(), pages.end());
  std::sort(quarantine.begin(), quarantine.end());
  quarantine.erase(std::unique(quarantine.begin(), quarantine.end()), quarantine.end());
  quarantineHwm = std::max(quarantineHwm, hwm);
}

}  // namespace orvidel::kv::detail
