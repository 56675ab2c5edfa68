/*
 * Encodes and decodes the layouts that format.h draws, using the Get and Put helpers at fixed
 * offsets: page headers, bucket records, meta records with their checksum, branch and leaf nodes,
 * bucket values and the free list. The functions that read bytes from the file (TreePage::Check,
 * ParseBucketValue, ReadFreelist) bound every offset against the buffer and return an error naming
 * the page instead of reading past it. The write functions expect a zeroed buffer that is large
 * enough. PageOffset and MapSize turn page ids and needs into file offsets and growth sizes.
 */
#include "kv/format.h"

#include <algorithm>

#include "base/text.h"

namespace orvidel::kv::format {

PageHeader ReadHeader(const uint8_t* p) {
  return {Get64(p), Get16(p + 8), Get16(p + 10), Get32(p + 12)};
}

void WriteHeader(uint8_t* p, const PageHeader& h) {
  Put64(p, h.id);
  Put16(p + 8, h.flags);
  Put16(p + 10, h.count);
  Put32(p + 12, h.overflow);
}

BucketRec ReadBucketRec(const uint8_t* p) {
  return {Get64(p), Get64(p + 8)};
}

void WriteBucketRec(uint8_t* p, const BucketRec& b) {
  Put64(p, b.root);
  Put64(p + 8, b.sequence);
}

// These are the FNV-1a 64 offset basis and prime: each byte is XORed in before the multiply, and
// unsigned arithmetic wraps the product mod 2^64.
uint64_t Fnv1a64(const uint8_t* data, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; i++) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}

Meta ReadMeta(const uint8_t* r) {
  Meta m;
  m.magic = Get32(r);
  m.version = Get32(r + 4);
  m.pageSize = Get32(r + 8);
  m.flags = Get32(r + 12);
  m.root = ReadBucketRec(r + 16);
  m.freelist = Get64(r + 32);
  m.pgid = Get64(r + 40);
  m.txid = Get64(r + 48);
  m.checksum = Get64(r + 56);
  return m;
}

// Writes bytes 0 to 55 and leaves the checksum slot alone, so MetaChecksum and WriteMeta hash the
// same bytes.
static void WriteMetaFields(uint8_t* r, const Meta& m) {
  Put32(r, m.magic);
  Put32(r + 4, m.version);
  Put32(r + 8, m.pageSize);
  Put32(r + 12, m.flags);
  WriteBucketRec(r + 16, m.root);
  Put64(r + 32, m.freelist);
  Put64(r + 40, m.pgid);
  Put64(r + 48, m.txid);
}

// Encodes into a zeroed scratch record, so whatever checksum m already carries does not affect the
// hash.
uint64_t MetaChecksum(const Meta& m) {
  uint8_t r[kMetaSize] = {};
  WriteMetaFields(r, m);
  return Fnv1a64(r, kMetaChecksummed);
}

void WriteMeta(uint8_t* r, const Meta& m) {
  WriteMetaFields(r, m);
  Put64(r + 56, Fnv1a64(r, kMetaChecksummed));
}

base::Error ValidateMeta(const Meta& m) {
  if (m.magic != kMagic) return base::Error("invalid database");
  if (m.version != kVersion) return base::Error("version mismatch");
  // A stored checksum of 0 skips the comparison, so such a meta passes whenever magic and version
  // match.
  if (m.checksum != 0 && m.checksum != MetaChecksum(m)) return base::Error("checksum error");
  return {};
}

// The page id follows txid parity: txid 7 gives page 1, txid 8 gives page 0; count, overflow and
// the bytes after the record stay zero.
std::string MetaPage(const Meta& m) {
  std::string page(m.pageSize, '\0');
  WriteHeader(U8(page.data()), {MetaPageFor(m.txid), kMetaPageFlag, 0, 0});
  WriteMeta(U8(page.data()) + kPageHeaderSize, m);
  return page;
}

size_t NodeSize(const std::vector<Inode>& inodes) {
  size_t n = kPageHeaderSize;
  for (const auto& in : inodes) n += ElementSize(in);
  return n;
}

// The count is checked before anything is written, and id and overflow are never touched. Keys and
// values are packed after the element array, and each pos counts from that element's own start.
// For two leaf elements, data starts at 48, so element 0 (at 16) gets pos 32. If key 0 has 3 bytes
// and value 0 has 5, data moves to 56, and element 1 (at 32) gets pos 24.
base::Error WriteNode(uint8_t* page, bool leaf, const std::vector<Inode>& inodes) {
  if (inodes.size() > kMaxElements) {
    return base::Error(base::Str("too many elements in one page: ", inodes.size()));
  }
  Put16(page + 8, leaf ? kLeafPageFlag : kBranchPageFlag);
  Put16(page + 10, static_cast<uint16_t>(inodes.size()));
  size_t off = kPageHeaderSize + kElementSize * inodes.size();
  for (size_t i = 0; i < inodes.size(); i++) {
    const Inode& in = inodes[i];
    uint8_t* e = page + kPageHeaderSize + kElementSize * i;
    const auto pos = static_cast<uint32_t>(off - (kPageHeaderSize + kElementSize * i));
    if (leaf) {
      Put32(e, in.flags);
      Put32(e + 4, pos);
      Put32(e + 8, static_cast<uint32_t>(in.key.size()));
      Put32(e + 12, static_cast<uint32_t>(in.value.size()));
    } else {
      Put32(e, pos);
      Put32(e + 4, static_cast<uint32_t>(in.key.size()));
      Put64(e + 8, in.pgid);
    }
    std::memcpy(page + off, in.key.data(), in.key.size());
    off += in.key.size();
    // A branch writes only the key. A leaf's value follows its key directly.
    if (leaf && !in.value.empty()) {
      std::memcpy(page + off, in.value.data(), in.value.size());
      off += in.value.size();
    }
  }
  return {};
}

// Always four hex digits, e.g. a meta page's flags print as 0x0004.
static std::string Hex16(uint16_t v) {
  static const char* hex = "0123456789abcdef";
  std::string s = "0x";
  for (int sh = 12; sh >= 0; sh -= 4) s += hex[(v >> sh) & 0xF];
  return s;
}

base::Error TreePage::Check(const uint8_t* p, size_t size, std::string_view what) {
  auto fail = [&](const std::string& why) { return base::Error(std::string(what) + ": " + why); };
  if (size < kPageHeaderSize) return fail("too short for a page header");
  const PageHeader h = ReadHeader(p);
  if (h.flags != kLeafPageFlag && h.flags != kBranchPageFlag) {
    return fail("not a branch or leaf page (flags " + Hex16(h.flags) + ")");
  }
  const bool leaf = h.flags == kLeafPageFlag;
  // The 64-bit arithmetic cannot wrap even at count 65535. The whole element array must fit before
  // any element is read.
  const uint64_t elems = kPageHeaderSize + uint64_t{kElementSize} * h.count;
  if (elems > size) return fail(base::Str(h.count, " elements do not fit in ", size, " bytes"));
  for (size_t i = 0; i < h.count; i++) {
    const uint8_t* e = p + kPageHeaderSize + kElementSize * i;
    const uint64_t at = kPageHeaderSize + uint64_t{kElementSize} * i;
    uint64_t pos, ksize, vsize = 0;
    if (leaf) {
      pos = Get32(e + 4);
      ksize = Get32(e + 8);
      vsize = Get32(e + 12);
    } else {
      pos = Get32(e);
      ksize = Get32(e + 4);
    }
    // Each term is below 2^32 or bounded by the page, so the 64-bit sum cannot wrap. Passing this
    // keeps every later key() and value() read inside the buffer.
    if (at + pos + ksize + vsize > size) {
      return fail(base::Str("element ", i, " reaches beyond the page"));
    }
  }
  // Every writer keeps the keys of a page unique and in ascending byte order, and none is empty; a search
  // in a page that breaks this would miss keys that are there, and a write would then lose them.
  const TreePage tp(p, size);
  // The bounds loop must come first, since TreePage::key reads pos and ksize without checks.
  for (size_t i = 0; i < h.count; i++) {
    const std::string_view k = tp.key(i);
    if (k.empty()) return fail(base::Str("element ", i, " has an empty key"));
    if (i > 0) {
      const std::string_view prev = tp.key(i - 1);
      if (prev == k) return fail(base::Str("element ", i, " repeats the key before it"));
      // string_view compares characters as unsigned bytes, so a key starting with 0x80 sorts after
      // one starting with 0x7f.
      if (prev > k) return fail(base::Str("element ", i, " is out of key order"));
    }
  }
  return {};
}

// image is a view into value, so value must outlive the result. Fewer than 16 bytes fails. A
// nonzero root returns the record alone with an empty image.
base::Result<BucketValue> ParseBucketValue(std::string_view value, std::string_view what) {
  if (value.size() < kBucketHeaderSize) {
    return base::Error(base::Str(what, ": bucket value of ", value.size(), " bytes"));
  }
  BucketValue bv;
  bv.rec = ReadBucketRec(U8(value.data()));
  if (bv.rec.root == 0) {
    bv.image = value.substr(kBucketHeaderSize);
    const std::string label = base::Str("inline bucket in ", what);
    if (auto err = TreePage::Check(U8(bv.image.data()), bv.image.size(), label)) return err;
    const TreePage image(U8(bv.image.data()), bv.image.size());
    if (!image.leaf()) return base::Error(label + ": not a leaf page image");
    // Writers keep a bucket inline only while it holds no bucket of its own.
    for (size_t i = 0; i < image.count(); i++) {
      if (image.flags(i) & kBucketLeafFlag)
        return base::Error(label + base::Str(": element ", i, " is a bucket"));
    }
  }
  return bv;
}

// Only the image's flags are set. Its count of 0 makes an empty leaf that Check accepts.
std::string EmptyInlineBucket() {
  std::string v(kBucketHeaderSize + kPageHeaderSize, '\0');
  Put16(U8(v.data()) + kBucketHeaderSize + 8, kLeafPageFlag);
  return v;
}

// For 10 ids, 16 + 80 = 96 bytes. From 65535 ids on, one more u64 slot holds the real count.
size_t FreelistSize(size_t n) {
  if (n >= kFreelistEscape) n++;
  return kPageHeaderSize + 8 * n;
}

void WriteFreelist(uint8_t* page, const std::vector<uint64_t>& ids) {
  Put16(page + 8, kFreelistPageFlag);
  uint8_t* out = page + kPageHeaderSize;
  if (ids.size() < kFreelistEscape) {
    Put16(page + 10, static_cast<uint16_t>(ids.size()));
  } else {
    Put16(page + 10, kFreelistEscape);
    Put64(out, ids.size());
    out += 8;
  }
  for (uint64_t id : ids) {
    Put64(out, id);
    out += 8;
  }
}

base::Result<std::vector<uint64_t>> ReadFreelist(const uint8_t* p, size_t size, std::string_view what) {
  auto fail = [&](const std::string& why) { return base::Error(std::string(what) + ": " + why); };
  if (size < kPageHeaderSize) return fail("too short for a page header");
  const PageHeader h = ReadHeader(p);
  if (h.flags != kFreelistPageFlag) return fail("not a freelist page");
  uint64_t n = h.count;
  uint64_t first = kPageHeaderSize;
  if (h.count == kFreelistEscape) {
    // The escaped count's own 8 bytes must be inside the page.
    if (size < kPageHeaderSize + 8) return fail("freelist count beyond the page");
    n = Get64(p + kPageHeaderSize);
    first += 8;
  }
  // Dividing rather than multiplying keeps a huge n from a damaged page from overflowing before
  // the vector is sized. size is at least first here.
  if (n > (size - first) / 8) return fail(base::Str(n, " free ids do not fit in the page"));
  std::vector<uint64_t> ids(static_cast<size_t>(n));
  for (size_t i = 0; i < ids.size(); i++) ids[i] = Get64(p + first + 8 * i);
  return ids;
}

std::optional<int64_t> PageOffset(uint64_t id, uint64_t pageSize) {
  uint64_t off;
  // File offsets are int64_t, so any product above INT64_MAX is refused along with a wrapped
  // multiply.
  if (__builtin_mul_overflow(id, pageSize, &off) || off > static_cast<uint64_t>(INT64_MAX))
    return std::nullopt;
  return static_cast<int64_t>(off);
}

// A size of 40000 gives 65536, and 0 or less gives 32768. For 1.5 GiB, the loop fails, the size
// rounds up to 2 GiB, and the cap then returns 2147483647.
int64_t MapSize(int64_t size, int64_t pageSize) {
  for (int i = 15; i <= 30; i++) {
    if (size <= (int64_t{1} << i)) return int64_t{1} << i;
  }
  int64_t sz = size;
  if (const int64_t rem = sz % kMaxMapStep; rem > 0) sz += kMaxMapStep - rem;
  if (sz % pageSize != 0) sz = (sz / pageSize + 1) * pageSize;
  return std::min(sz, kMaxMapSize);
}

}  // namespace orvidel::kv::format
