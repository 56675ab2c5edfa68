#pragma once

// The byte layout of the store file: pages, the two meta records, branch and leaf pages (also as the page
// image of an inline bucket), bucket records and the free list. Everything here works on plain bytes, so
// that both the engine and its tests see the same rules.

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

inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;

// Leaf element flag: the value is a sub-bucket.
inline constexpr uint32_t kBucketLeafFlag = 0x01;

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;
inline constexpr size_t kBucketHeaderSize = 16;
inline constexpr size_t kMetaSize = 64;
inline constexpr size_t kMetaChecksummed = 56;
// The first bytes read from a file to find its page size.
inline constexpr size_t kProbeSize = 4096;

inline constexpr uint64_t kNoFreelist = ~uint64_t{0};
inline constexpr uint16_t kFreelistEscape = 0xFFFF;

inline constexpr size_t kMaxKeySize = 32768;
inline constexpr uint64_t kMaxValueSize = 2147483646;
// A page holds at most this many elements (the count field must stay below the escape value).
inline constexpr size_t kMaxElements = 65534;

inline constexpr double kFillPercent = 0.5;
inline constexpr size_t kMinKeysPerPage = 2;

// Page sizes accepted from a file's meta. Linux page sizes are 4, 16 or 64 KiB; other writers may choose
// their own, so accept a wide but sane range.
inline constexpr uint32_t kMinPageSize = 512;
inline constexpr uint32_t kMaxPageSize = 1 << 20;

// Growth of the file (see Grow) and the virtual mapping size that steers it.
inline constexpr int64_t kAllocSize = 16 * 1024 * 1024;
inline constexpr int64_t kMaxMapSize = 0x7FFFFFFF;
inline constexpr int64_t kMaxMapStep = int64_t{1} << 30;

// ---- little-endian access
// ----------------------------------------------------------------------------------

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

// ---- records ---------------------------------------------------------------------------------------------

struct PageHeader {
  uint64_t id = 0;
  uint16_t flags = 0;
  uint16_t count = 0;
  uint32_t overflow = 0;
};
PageHeader ReadHeader(const uint8_t* p);
void WriteHeader(uint8_t* p, const PageHeader& h);

struct BucketRec {
  uint64_t root = 0;  // 0: the bucket is inline
  uint64_t sequence = 0;
  bool operator==(const BucketRec&) const = default;
};
BucketRec ReadBucketRec(const uint8_t* p);
void WriteBucketRec(uint8_t* p, const BucketRec& b);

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
// A whole meta page of pageSize bytes for slot (txid mod 2).
std::string MetaPage(const Meta& m);

// ---- branch and leaf pages -----------------------------------------------------------------------------

// One element of a node as it is written: key, value (leaf) or child page id (branch), flags (leaf).
struct Inode {
  uint32_t flags = 0;
  uint64_t pgid = 0;
  std::string key;
  std::string value;
};

// The bytes a node occupies: the header plus, per element, its entry, key and value.
size_t NodeSize(const std::vector<Inode>& inodes);
// Writes flags, count and the elements into a zeroed buffer of at least NodeSize bytes; id and overflow
// are the caller's. Fails when there are more elements than a page can count.
base::Error WriteNode(uint8_t* page, bool leaf, const std::vector<Inode>& inodes);

// A checked view of a branch or leaf page, or of an inline bucket's page image. Check validates every
// element against the buffer once; the accessors then need no checks of their own.
class TreePage {
 public:
  TreePage() = default;
  // Also checks that the keys are not empty and strictly ascending. what names the page in failures
  // ("page 7", "inline bucket in page 9").
  static base::Error Check(const uint8_t* data, size_t size, std::string_view what);
  TreePage(const uint8_t* data, size_t size) : p_(data), size_(size) {}

  bool leaf() const { return (Get16(p_ + 8) & kLeafPage) != 0; }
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

  // Index of the first element whose key is not less than k (count() when none).
  size_t LowerBound(std::string_view k) const;
  // The branch element to descend into for k: the last whose key is not greater, else the first.
  size_t BranchIndex(std::string_view k) const;

 private:
  const uint8_t* elem(size_t i) const { return p_ + kPageHeaderSize + kElementSize * i; }
  const uint8_t* p_ = nullptr;
  size_t size_ = 0;
};

// The value of a sub-bucket element: its record, and for an inline bucket its checked page image.
struct BucketValue {
  BucketRec rec;
  std::string_view image;  // empty unless inline
};
base::Result<BucketValue> ParseBucketValue(std::string_view value, std::string_view what);

// The 32-byte value of a new, empty inline bucket.
std::string EmptyInlineBucket();

// ---- free list ------------------------------------------------------------------------------------------

// Bytes of a freelist page listing n ids (with the extra count slot from 0xFFFF ids on).
size_t FreelistSize(size_t n);
// Writes flags, count and the ids into a zeroed page buffer of at least FreelistSize bytes.
void WriteFreelist(uint8_t* page, const std::vector<uint64_t>& ids);
// Reads the ids of a freelist page of size bytes (header included); what names the page in failures.
base::Result<std::vector<uint64_t>> ReadFreelist(const uint8_t* page, size_t size, std::string_view what);

// ---- offsets and sizes
// -------------------------------------------------------------------------------------------------

// The byte offset of page id, or nothing when it lies beyond every file offset (a damaged page id).
std::optional<int64_t> PageOffset(uint64_t id, uint64_t pageSize);

// The virtual mapping size for a need of size bytes: powers of two from 32 KiB to 1 GiB, then whole GiB,
// rounded to pages and capped at 2^31 - 1.
int64_t MapSize(int64_t size, int64_t pageSize);

}  // namespace orvidel::kv::format
