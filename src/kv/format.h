#pragma once

// The byte layout of the store file: pages, the two meta records, branch and leaf pages (also as the page
// image of an inline bucket), bucket records and the free list, each drawn where it is defined below, and
// the writer's rules that shape a file (splits, inline buckets, growth). Everything here is a plain
// function of bytes without state, safe from any thread, so that both the engine and its tests see the
// same rules. All integers are little-endian and unsigned.
//
// The file is an array of pages of one size P, recorded in the metas; page n starts at byte n * P:
//
//   page  0          1          2 ...                                  pgid ...
//         +----------+----------+--------------------------------------+- - - - - - - - - - - -
//         | meta 0   | meta 1   | branch, leaf and freelist pages,     | not in use (zeros,
//         |          |          | each with its overflow pages         | stale bytes or nothing)
//         +----------+----------+--------------------------------------+- - - - - - - - - - - -
//   byte  0          P          2P                                     pgid * P
//
// A new file is four pages: the two metas, its empty free list in page 2 and its empty root leaf in page 3.
// pgid, the high-water mark in the current meta, counts the pages in use; the file may extend beyond it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvidel::kv::format {

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;

// ---- the fixed pages -------------------------------------------------------------------------------------

// The two metas; a commit writes its meta into MetaPageFor(txid), over the older of the two.
inline constexpr uint64_t kMetaPage0 = 0;
inline constexpr uint64_t kMetaPage1 = 1;
// The first page id a tree or a free list may have: every id below is a meta.
inline constexpr uint64_t kFirstDataPage = 2;
// The free list and the root leaf of a new file, and its length in pages: its first high-water mark.
inline constexpr uint64_t kFirstFreelistPage = 2;
inline constexpr uint64_t kFirstRootPage = 3;
inline constexpr uint64_t kNewFilePages = 4;

inline constexpr uint64_t MetaPageFor(uint64_t txid) {
  return txid % 2;
}

// ---- sizes and limits ------------------------------------------------------------------------------------

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;
inline constexpr size_t kBucketHeaderSize = 16;
inline constexpr size_t kMetaSize = 64;
inline constexpr size_t kMetaChecksummed = 56;
// The first bytes read from a file to find its page size.
inline constexpr size_t kProbeSize = 4096;

inline constexpr size_t kMaxKeySize = 32768;
inline constexpr uint64_t kMaxValueSize = 2147483646;
// A page holds at most this many elements (the count field must stay below the escape value).
inline constexpr size_t kMaxElements = 65534;

// Page sizes accepted from a file's meta. Linux page sizes are 4, 16 or 64 KiB; other writers may choose
// their own, so accept a wide but sane range.
inline constexpr uint32_t kMinPageSize = 512;
inline constexpr uint32_t kMaxPageSize = 1 << 20;

// ---- little-endian access ---------------------------------------------------------------------------------

inline uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t Get64(const uint8_t* p) {
  return uint64_t{Get32(p)} | (uint64_t{Get32(p + 4)} << 32);
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline const uint8_t* U8(const char* p) {
  return reinterpret_cast<const uint8_t*>(p);
}
inline uint8_t* U8(char* p) {
  return reinterpret_cast<uint8_t*>(p);
}

// ---- page header -----------------------------------------------------------------------------------------

// The first 16 bytes of every page:
//
//   0               8        10       12           16
//   +---------------+--------+--------+------------+- - - - - - - - - - -
//   | id            | flags  | count  | overflow   | the kind's contents
//   | u64           | u16    | u16    | u32        |
//   +---------------+--------+--------+------------+- - - - - - - - - - -
//
// id is the page's own id; flags its kind (one of the four below); count its elements or free ids (0 for a
// meta); overflow the further consecutive pages it occupies (a page of k * P bytes has overflow k - 1).
inline constexpr uint16_t kBranchPageFlag = 0x01;
inline constexpr uint16_t kLeafPageFlag = 0x02;
inline constexpr uint16_t kMetaPageFlag = 0x04;
inline constexpr uint16_t kFreelistPageFlag = 0x10;

struct PageHeader {
  uint64_t id = 0;
  uint16_t flags = 0;
  uint16_t count = 0;
  uint32_t overflow = 0;
};
PageHeader ReadHeader(const uint8_t* p);
void WriteHeader(uint8_t* p, const PageHeader& h);

// ---- bucket record ---------------------------------------------------------------------------------------

// Names a bucket's tree, in the meta for the root bucket and at the start of every sub-bucket's value:
//
//   0               8               16
//   +---------------+---------------+
//   | root          | sequence      |
//   | u64           | u64           |
//   +---------------+---------------+
struct BucketRec {
  uint64_t root = 0;  // 0: the bucket is inline
  uint64_t sequence = 0;
  bool operator==(const BucketRec&) const = default;
};
BucketRec ReadBucketRec(const uint8_t* p);
void WriteBucketRec(uint8_t* p, const BucketRec& b);

// ---- meta ------------------------------------------------------------------------------------------------

// The meta record, at offset 16 of pages 0 and 1 behind a header with flags 0x04, the page's id, count 0
// and overflow 0; the rest of the page is zero:
//
//   0        4        8        12       16                32       40       48       56         64
//   +--------+--------+--------+--------+-----------------+--------+--------+--------+----------+
//   | magic  |version |pageSize| flags  | root            |freelist| pgid   | txid   | checksum |
//   | u32    | u32    | u32    | u32 (0)| bucket record   | u64    | u64    | u64    | u64      |
//   +--------+--------+--------+--------+-----------------+--------+--------+--------+----------+
//
// freelist is the page of the free list, or kNoFreelist when the file stores none; pgid is the high-water
// mark (the first page id never allocated); txid the id of the commit that wrote the meta; checksum the
// FNV-1a 64 hash of bytes 0 to 55.
inline constexpr uint64_t kNoFreelist = ~uint64_t{0};

struct Meta {
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint32_t pageSize = 0;
  uint32_t flags = 0;
  BucketRec root;
  uint64_t freelist = kNoFreelist;
  uint64_t pgid = 0;
  uint64_t txid = 0;
  uint64_t checksum = 0;
};

uint64_t Fnv1a64(const uint8_t* data, size_t n);
// Decodes the 64-byte record (at offset 16 of a meta page).
Meta ReadMeta(const uint8_t* rec);
// Encodes the record with a fresh checksum over its first 56 bytes.
void WriteMeta(uint8_t* rec, const Meta& m);
uint64_t MetaChecksum(const Meta& m);
// "invalid database", "version mismatch" or "checksum error" (a zero checksum is accepted).
base::Error ValidateMeta(const Meta& m);
// A whole meta page of pageSize bytes for page MetaPageFor(txid).
std::string MetaPage(const Meta& m);

// ---- branch and leaf pages -------------------------------------------------------------------------------

// A branch or leaf page: the header, count elements of 16 bytes, then the keys (and in a leaf each value
// right after its key) in element order:
//
//   0        16         32               16 + 16 * count
//   +--------+----------+- - - - - - - - -+-----------------+-----------------+- - - - -
//   | header | elem 0   | ... elem n-1    | key 0 [value 0] | key 1 [value 1] | ...
//   +--------+----------+- - - - - - - - -+-----------------+-----------------+- - - - -
//
// A leaf element:                               A branch element:
//
//   0        4        8        12       16        0        4        8                 16
//   +--------+--------+--------+--------+         +--------+--------+-----------------+
//   | flags  | pos    | ksize  | vsize  |         | pos    | ksize  | child page id   |
//   | u32    | u32    | u32    | u32    |         | u32    | u32    | u64             |
//   +--------+--------+--------+--------+         +--------+--------+-----------------+
//
// pos counts from the element's own first byte to its key, and a leaf's value follows its key (vsize may
// be 0: an empty value is a present key). Keys are at least one byte, unique and in ascending byte order; a
// branch key is the first key of its child's subtree. A leaf element with flags kBucketLeafFlag holds a
// sub-bucket (see the bucket value below), else a plain value.
inline constexpr uint32_t kBucketLeafFlag = 0x01;

// One element of a node as it is written: key, value (leaf) or child page id (branch), flags (leaf).
struct Inode {
  uint32_t flags = 0;
  uint64_t pgid = 0;
  std::string key;
  std::string value;
};

// The bytes one element occupies: its entry, key and value.
inline size_t ElementSize(const Inode& in) {
  return kElementSize + in.key.size() + in.value.size();
}
// The bytes a node occupies: the header plus its elements.
size_t NodeSize(const std::vector<Inode>& inodes);
// Writes flags, count and the elements into a zeroed buffer of at least NodeSize bytes; id and overflow
// are the caller's. Fails when there are more elements than a page can count.
base::Error WriteNode(uint8_t* page, bool leaf, const std::vector<Inode>& inodes);

// The search rules of a page, over count ascending keys given by key(i) -> std::string_view, so that the
// nodes a transaction changes follow the same rules as the pages on disk.
//
// The first element whose key is not less than k (count when none).
template <typename KeyAt>
size_t LowerBound(size_t count, std::string_view k, const KeyAt& key) {
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (key(mid) < k) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}
// The branch element to descend into for k: the last whose key is not greater, else the first.
template <typename KeyAt>
size_t BranchIndex(size_t count, std::string_view k, const KeyAt& key) {
  // The first element whose key is greater, minus one.
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (key(mid) <= k) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo == 0 ? 0 : lo - 1;
}

// A checked view of a branch or leaf page, or of an inline bucket's page image. Check validates every
// element against the buffer once; the accessors then need no checks of their own.
class TreePage {
 public:
  TreePage() = default;
  // Also checks that the keys are not empty and strictly ascending. what names the page in failures
  // ("page 7", "inline bucket in page 9").
  static base::Error Check(const uint8_t* data, size_t size, std::string_view what);
  TreePage(const uint8_t* data, size_t size) : p_(data), size_(size) {}

  bool leaf() const { return (Get16(p_ + 8) & kLeafPageFlag) != 0; }
  size_t count() const { return Get16(p_ + 10); }
  std::string_view key(size_t i) const {
    const uint8_t* e = elem(i);
    const size_t pos = Get32(e + (leaf() ? 4 : 0));
    const size_t ksize = Get32(e + (leaf() ? 8 : 4));
    return {reinterpret_cast<const char*>(e + pos), ksize};
  }
  // Leaf elements only.
  uint32_t flags(size_t i) const { return Get32(elem(i)); }
  std::string_view value(size_t i) const {
    const uint8_t* e = elem(i);
    const size_t pos = Get32(e + 4), ksize = Get32(e + 8), vsize = Get32(e + 12);
    return {reinterpret_cast<const char*>(e + pos + ksize), vsize};
  }
  // Branch elements only.
  uint64_t child(size_t i) const { return Get64(elem(i) + 8); }

  size_t LowerBound(std::string_view k) const {
    return format::LowerBound(count(), k, [this](size_t i) { return key(i); });
  }
  size_t BranchIndex(std::string_view k) const {
    return format::BranchIndex(count(), k, [this](size_t i) { return key(i); });
  }

 private:
  const uint8_t* elem(size_t i) const { return p_ + kPageHeaderSize + kElementSize * i; }
  const uint8_t* p_ = nullptr;
  size_t size_ = 0;
};

// ---- bucket value ----------------------------------------------------------------------------------------

// The value of a leaf element with kBucketLeafFlag. A bucket with a tree of its own is its record alone; an
// inline bucket (one that holds no bucket and is small, see kInlineFraction) is a record with root 0 and
// then a leaf page image, whose header has id 0 and overflow 0 and whose pos fields count within the image:
//
//   0                16
//   +----------------+
//   | record, root>0 |
//   +----------------+
//
//   0                16       32                   32 + 16 * count
//   +----------------+--------+--------------------+------------------------+
//   | record, root 0 | header | leaf elements      | keys and values        |
//   +----------------+--------+--------------------+------------------------+
//
// An empty inline bucket is the first 32 bytes alone: two zero numbers and a header with flags 0x02.
struct BucketValue {
  BucketRec rec;
  std::string_view image;  // empty unless inline
};
base::Result<BucketValue> ParseBucketValue(std::string_view value, std::string_view what);

// The 32-byte value of a new, empty inline bucket.
std::string EmptyInlineBucket();

// ---- free list -------------------------------------------------------------------------------------------

// The ids of the free pages, ascending, as u64 after the header; from 0xFFFF ids on, the header's count is
// 0xFFFF and the real number comes first:
//
//   0        16       24                 16 + 8 * n             count n < 0xFFFF
//   +--------+--------+- - - - - -+--------+
//   | header | id 0   | ...       | id n-1 |
//   +--------+--------+- - - - - -+--------+
//
//   0        16       24       32                 24 + 8 * n    count 0xFFFF
//   +--------+--------+--------+- - - - - -+--------+
//   | header | n u64  | id 0   | ...       | id n-1 |
//   +--------+--------+--------+- - - - - -+--------+
//
// The page spans as many pages as it needs (overflow).
inline constexpr uint16_t kFreelistEscape = 0xFFFF;

// Bytes of a freelist page listing n ids (with the extra count slot from 0xFFFF ids on).
size_t FreelistSize(size_t n);
// Writes flags, count and the ids into a zeroed page buffer of at least FreelistSize bytes.
void WriteFreelist(uint8_t* page, const std::vector<uint64_t>& ids);
// Reads the ids of a freelist page of size bytes (header included); what names the page in failures.
base::Result<std::vector<uint64_t>> ReadFreelist(const uint8_t* page, size_t size, std::string_view what);

// ---- the writer's rules ----------------------------------------------------------------------------------

// Splits: a node of a page or more with more than 2 * kMinKeysPerPage elements is cut into parts that fill
// about kFillPercent of a page, each with at least kMinKeysPerPage elements.
inline constexpr double kFillPercent = 0.5;
inline constexpr size_t kMinKeysPerPage = 2;
// A changed sub-bucket without buckets of its own whose root is one leaf stays inline while its page image
// is at most the page size divided by this.
inline constexpr size_t kInlineFraction = 4;

// Growth of the file (see the commit's Grow) and the virtual mapping size that steers it.
inline constexpr int64_t kAllocSize = 16 * 1024 * 1024;
inline constexpr int64_t kMaxMapSize = 0x7FFFFFFF;
inline constexpr int64_t kMaxMapStep = int64_t{1} << 30;

// The byte offset of page id, or nothing when it lies beyond every file offset (a damaged page id).
std::optional<int64_t> PageOffset(uint64_t id, uint64_t pageSize);

// The virtual mapping size for a need of size bytes: powers of two from 32 KiB to 1 GiB, then whole GiB,
// rounded to pages and capped at 2^31 - 1.
int64_t MapSize(int64_t size, int64_t pageSize);

}  // namespace orvidel::kv::format
