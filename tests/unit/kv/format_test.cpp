// The byte forms of pages, written out by hand from the layout rules.
#include "kv/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fmt = orvidel::kv::format;

namespace {

// Little-endian bytes of an n-byte integer, for writing expectations by hand.
std::string LE(uint64_t v, int n) {
  // Byte i takes bits 8i to 8i+7 of v, so LE(0x0102, 2) gives 0x02 then 0x01, and any bits above n
  // bytes are dropped.
  std::string s;
  for (int i = 0; i < n; i++) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// The 16-byte page header is id (8), flags (2), element count (2) and overflow (4); in these tests
// flags 1 is a branch, 2 a leaf and 0x10 a free list.
std::string Header(uint64_t id, uint16_t flags, uint16_t count, uint32_t overflow) {
  return LE(id, 8) + LE(flags, 2) + LE(count, 2) + LE(overflow, 4);
}

// NodeSize sizes the buffer so that WriteNode fills it exactly; the returned error must be empty,
// and EXPECT rather than ASSERT still hands the page back for comparison.
std::string Encode(bool leaf, const std::vector<fmt::Inode>& in) {
  std::string page(fmt::NodeSize(in), '\0');
  EXPECT_FALSE(fmt::WriteNode(fmt::U8(page.data()), leaf, in));
  return page;
}

}  // namespace

// A leaf element is flags, pos, key size and value size, 4 bytes each, and pos counts from the
// element's own start: in "two" the first element sits at 16 with pos 32, so its key is at 48, and
// the second sits at 32 with pos 18, so its key is at 50, just after "ab" and its empty value.
TEST(KvFormat, LeafPages) {
  struct Case {
    const char* name;
    std::vector<fmt::Inode> in;
    std::string bytes;
  } cases[] = {
      {"empty", {}, Header(0, 2, 0, 0)},
      // One element: its key sits right after the element array, 16 bytes from the element itself.
      {"one", {{0, 0, "k", "v1"}}, Header(0, 2, 1, 0) + LE(0, 4) + LE(16, 4) + LE(1, 4) + LE(2, 4) + "kv1"},
      // Two elements: the second's key is 16 bytes of element plus the first's key and value further on.
      {"two",
       {{0, 0, "ab", ""}, {1, 0, "c", "xyz"}},
       Header(0, 2, 2, 0) + LE(0, 4) + LE(32, 4) + LE(2, 4) + LE(0, 4) + LE(1, 4) + LE(16 + 2, 4) + LE(1, 4) +
           LE(3, 4) + "ab" + "cxyz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(true, c.in), c.bytes) << c.name;
    // And back.
    fmt::TreePage tp(fmt::U8(c.bytes.data()), c.bytes.size());
    ASSERT_FALSE(fmt::TreePage::Check(fmt::U8(c.bytes.data()), c.bytes.size(), "page")) << c.name;
    // An ASSERT here keeps the loop below from indexing past the elements the page holds.
    ASSERT_EQ(tp.count(), c.in.size());
    for (size_t i = 0; i < c.in.size(); i++) {
      EXPECT_EQ(tp.key(i), c.in[i].key);
      EXPECT_EQ(tp.value(i), c.in[i].value);
      EXPECT_EQ(tp.flags(i), c.in[i].flags);
    }
  }
}

// A branch element is pos (4), key size (4) and child id (8), with no value: pos 32 from offset 16
// reaches key "a" at 48, and pos 17 from 32 reaches "mm" at 49.
TEST(KvFormat, BranchPages) {
  std::vector<fmt::Inode> in = {{0, 7, "a", ""}, {0, 0x0102030405060708, "mm", ""}};
  const std::string bytes = Header(0, 1, 2, 0) + LE(32, 4) + LE(1, 4) + LE(7, 8) + LE(16 + 1, 4) + LE(2, 4) +
                            LE(0x0102030405060708, 8) + "a" + "mm";
  EXPECT_EQ(Encode(false, in), bytes);
  fmt::TreePage tp(fmt::U8(bytes.data()), bytes.size());
  EXPECT_FALSE(tp.leaf());
  // A child id with eight distinct bytes checks the byte order of the whole 8-byte field.
  EXPECT_EQ(tp.child(1), 0x0102030405060708u);
  // Descent: the last key not greater than the one sought, or the first.
  EXPECT_EQ(tp.BranchIndex(""), 0u);
  EXPECT_EQ(tp.BranchIndex("a"), 0u);
  // "m" sorts before "mm", so the search stays on element 0; "" below every key still gets element
  // 0.
  EXPECT_EQ(tp.BranchIndex("m"), 0u);
  EXPECT_EQ(tp.BranchIndex("mm"), 1u);
  EXPECT_EQ(tp.BranchIndex("zz"), 1u);
}

// 16 bytes of bucket record with root 0, followed by a leaf header with no elements; root 0 makes
// the page image follow the record, so image is the 16 bytes after it.
TEST(KvFormat, EmptyInlineBucketIs32Bytes) {
  EXPECT_EQ(fmt::EmptyInlineBucket(), LE(0, 8) + LE(0, 8) + Header(0, 2, 0, 0));
  auto bv = fmt::ParseBucketValue(fmt::EmptyInlineBucket(), "page 4");
  ASSERT_TRUE(bv.ok()) << bv.error().message();
  EXPECT_EQ(bv->rec.root, 0u);
  EXPECT_EQ(bv->image.size(), 16u);
}

// Each case adds one flaw: under 16 bytes there is no record; a root of 0 calls for a page image
// after the record, which must be a leaf whose elements lie within the image and hold no bucket.
TEST(KvFormat, BucketValuesThatAreDamaged) {
  struct Case {
    std::string value;
    const char* err;
  } cases[] = {
      {std::string(15, '\0'), "page 9: bucket value of 15 bytes"},
      {std::string(16, '\0'), "inline bucket in page 9: too short for a page header"},
      {std::string(16, '\0') + Header(0, 1, 0, 0), "inline bucket in page 9: not a leaf page image"},
      {std::string(16, '\0') + Header(0, 2, 1, 0),
       "inline bucket in page 9: 1 elements do not fit in 16 bytes"},
      {std::string(16, '\0') + Header(0, 2, 1, 0) + LE(0, 4) + LE(16, 4) + LE(1, 4) + LE(1, 4) + "k",
       "inline bucket in page 9: element 0 reaches beyond the page"},
      // Writers keep a bucket inline only while it holds no bucket.
      {std::string(16, '\0') + Encode(true, {{fmt::kBucketLeafFlag, 0, "b", fmt::EmptyInlineBucket()}}),
       "inline bucket in page 9: element 0 is a bucket"},
  };
  for (const auto& c : cases) {
    auto bv = fmt::ParseBucketValue(c.value, "page 9");
    // ASSERT so that error() is read only from a failed result.
    ASSERT_FALSE(bv.ok()) << c.err;
    EXPECT_EQ(bv.error().message(), c.err);
  }
  // A separate bucket is its record alone.
  auto bv = fmt::ParseBucketValue(LE(12, 8) + LE(3, 8), "page 9");
  ASSERT_TRUE(bv.ok());
  EXPECT_EQ(bv->rec, (fmt::BucketRec{12, 3}));
}

// Flags must be exactly 1 or 2, so 3 fails; two elements need 32 bytes after the header, but the
// page has 16; the branch key at 16 + 16 = 32 with size 2 ends at 34, past the 33-byte page.
TEST(KvFormat, TreePageChecks) {
  struct Case {
    std::string page;
    const char* err;  // nullptr: valid
  } cases[] = {
      {Header(3, 2, 0, 0), nullptr},
      {Header(3, 0x10, 0, 0), "page 3: not a branch or leaf page (flags 0x0010)"},
      {Header(3, 3, 0, 0), "page 3: not a branch or leaf page (flags 0x0003)"},
      {Header(3, 2, 2, 0) + std::string(16, '\0'), "page 3: 2 elements do not fit in 32 bytes"},
      // A branch key that reaches one byte past the end.
      {Header(3, 1, 1, 0) + LE(16, 4) + LE(2, 4) + LE(5, 8) + "a",
       "page 3: element 0 reaches beyond the page"},
      // A huge pos must not wrap around.
      {Header(3, 2, 1, 0) + LE(0, 4) + LE(0xFFFFFFFF, 4) + LE(0xFFFFFFFF, 4) + LE(0xFFFFFFFF, 4),
       "page 3: element 0 reaches beyond the page"},
      {std::string(10, '\0'), "page 3: too short for a page header"},
      // Keys must be unique, ascending and not empty, in leaves and branches alike.
      {Encode(true, {{0, 0, "a", "1"}, {0, 0, "b", "2"}, {0, 0, "c", ""}}), nullptr},
      {Encode(true, {{0, 0, "b", "1"}, {0, 0, "a", "2"}}), "page 3: element 1 is out of key order"},
      {Encode(true, {{0, 0, "AgentToken", "x"}, {0, 0, "AgentToken", "y"}}),
       "page 3: element 1 repeats the key before it"},
      {Encode(true, {{0, 0, "", "x"}, {0, 0, "a", "y"}}), "page 3: element 0 has an empty key"},
      {Encode(false, {{0, 4, "m", ""}, {0, 5, "c", ""}}), "page 3: element 1 is out of key order"},
      {Encode(false, {{0, 4, "a", ""}, {0, 5, "ab", ""}}), nullptr},
  };
  for (const auto& c : cases) {
    auto err = fmt::TreePage::Check(fmt::U8(c.page.data()), c.page.size(), "page 3");
    if (!c.err) {
      // The message is streamed only so that a wrongly refused page shows why.
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.err);
    }
  }
}

// The count field holds up to 65534 ids with the ids at offset 16; from 65535 on it holds 0xFFFF
// and the true count takes the first 8-byte slot, so the ids start at 24 and 70000 ids need 16 + 8
// * 70001 bytes.
TEST(KvFormat, FreelistCountForms) {
  struct Case {
    size_t n;
    uint16_t headerCount;
    size_t firstId;  // offset of the first id
    size_t size;
  } cases[] = {
      {0, 0, 16, 16},
      {2, 2, 16, 32},
      {65534, 65534, 16, 16 + 8 * 65534},
      {65535, 0xFFFF, 24, 16 + 8 * 65536},
      {70000, 0xFFFF, 24, 16 + 8 * 70001},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> ids(c.n);
    // Distinct ascending ids 2, 5, 8, and so on; the first is 2 and the last is 2 + 3(n - 1),
    // which the checks below find at each end.
    for (size_t i = 0; i < c.n; i++) ids[i] = 2 + 3 * i;
    EXPECT_EQ(fmt::FreelistSize(c.n), c.size) << c.n;
    std::string page(c.size, '\0');
    fmt::WriteFreelist(fmt::U8(page.data()), ids);
    // Bytes 8 to 11 of the header are the flags 0x10 and the 16-bit count.
    EXPECT_EQ(page.substr(8, 4), LE(0x10, 2) + LE(c.headerCount, 2)) << c.n;
    if (c.headerCount == 0xFFFF) {
      EXPECT_EQ(page.substr(16, 8), LE(c.n, 8));
    }
    if (c.n > 0) {
      EXPECT_EQ(page.substr(c.firstId, 8), LE(2, 8)) << c.n;
      EXPECT_EQ(page.substr(c.size - 8, 8), LE(2 + 3 * (c.n - 1), 8)) << c.n;
    }
    auto back = fmt::ReadFreelist(fmt::U8(page.data()), page.size(), "page 2");
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, ids);
  }
}

// A count of 3 needs 16 + 24 bytes, but the page has 32; 0xFFFF with no 8 bytes after the header
// has no count to read; 2^61 ids of 8 bytes are 2^64 bytes, a product that wraps to 0 in 64 bits,
// and it is still refused.
TEST(KvFormat, FreelistCountsBeyondThePage) {
  struct Case {
    std::string page;
    const char* err;
  } cases[] = {
      {Header(2, 0x10, 3, 0) + LE(5, 8) + LE(6, 8), "page 2: 3 free ids do not fit in the page"},
      {Header(2, 0x10, 0xFFFF, 0), "page 2: freelist count beyond the page"},
      {Header(2, 0x10, 0xFFFF, 0) + LE(uint64_t{1} << 61, 8),
       "page 2: 2305843009213693952 free ids do not fit in the page"},
      {Header(2, 0x02, 0, 0), "page 2: not a freelist page"},
  };
  for (const auto& c : cases) {
    auto r = fmt::ReadFreelist(fmt::U8(c.page.data()), c.page.size(), "page 2");
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

// The record is magic, version, page size and 4 zero bytes, then root and the 8 bytes after it,
// free list, pgid and txid, 56 bytes in all, with an 8-byte checksum at offset 56.
TEST(KvFormat, MetaRecordAndValidity) {
  fmt::Meta m;
  m.pageSize = 4096;
  m.root = {3, 0};
  m.freelist = 2;
  m.pgid = 4;
  m.txid = 0;
  // 64 bytes: the 56-byte record plus its checksum.
  uint8_t rec[64];
  fmt::WriteMeta(rec, m);
  const std::string expect56 = LE(0xED0CDAED, 4) + LE(2, 4) + LE(4096, 4) + LE(0, 4) + LE(3, 8) + LE(0, 8) +
                               LE(2, 8) + LE(4, 8) + LE(0, 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), 56), expect56);
  // FNV-1a 64 of those 56 bytes.
  EXPECT_EQ(fmt::Get64(rec + 56), 0x07516E114689FDEEu);

  struct Case {
    const char* name;
    void (*change)(fmt::Meta&);
    const char* err;
  } cases[] = {
      {"sound", [](fmt::Meta&) {}, nullptr},
      {"zero checksum", [](fmt::Meta& x) { x.checksum = 0; }, nullptr},
      {"magic", [](fmt::Meta& x) { x.magic = 0xED0CDAEE; }, "invalid database"},
      {"version", [](fmt::Meta& x) { x.version = 1; }, "version mismatch"},
      {"checksum", [](fmt::Meta& x) { x.checksum ^= 1; }, "checksum error"},
      {"field after checksumming", [](fmt::Meta& x) { x.pgid = 5; }, "checksum error"},
  };
  // ValidateMeta works on the parsed fields, so changing pgid after ReadMeta, without rehashing,
  // already fails as a checksum error, while a stored checksum of 0 is accepted.
  for (const auto& c : cases) {
    fmt::Meta x = fmt::ReadMeta(rec);
    c.change(x);
    auto err = fmt::ValidateMeta(x);
    if (c.err) {
      EXPECT_EQ(err.message(), c.err) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name;
    }
  }
}

// The cases show a 32 KiB floor, doubling up to 1 GiB, then 0x7FFFFFFF: 32769 gives 65536, and 16
// MiB + 1 gives 32 MiB.
TEST(KvFormat, MappingSizes) {
  const int64_t MiB = 1 << 20, GiB = int64_t{1} << 30;
  struct Case {
    int64_t need, size;
  } cases[] = {
      {0, 32768},           {16384, 32768},           {32768, 32768}, {32769, 65536},
      {16 * MiB, 16 * MiB}, {16 * MiB + 1, 32 * MiB}, {GiB, GiB},     {GiB + 1, 0x7FFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::MapSize(c.need, 4096), c.size) << c.need;
}
