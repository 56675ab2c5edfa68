// Trees of every shape: splits, overflow pages, nested and separate buckets, deletions, limits, and the
// free list in both its count forms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "kv/format.h"
#include "kv_util.h"
#include "support/support.h"

using namespace kvtest;
using orvidel::testing::MemDisk;

namespace {

uint64_t U64(const std::string& b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}
uint32_t U32(const std::string& b, size_t off) {
  return static_cast<uint32_t>(U64(b, off) & 0xFFFFFFFF);
}

// The value of the top-level bucket element `name` in the current root leaf, read from the bytes.
std::string RootElementValue(const std::string& b, const std::string& name) {
  const int slot = U64(b, 16 + 48) > U64(b, P + 16 + 48) ? 0 : 1;
  const uint64_t root = U64(b, slot * P + 16 + 16);
  const size_t page = root * P;
  const uint16_t count = static_cast<uint16_t>(U64(b, page + 10) & 0xFFFF);
  for (size_t i = 0; i < count; i++) {
    const size_t e = page + 16 + 16 * i;
    const std::string key = b.substr(e + U32(b, e + 4), U32(b, e + 8));
    if (key == name) return b.substr(e + U32(b, e + 4) + U32(b, e + 8), U32(b, e + 12));
  }
  return {};
}

void ExpectSound(const MemDisk& d) {
  auto check = CheckDisk(d);
  EXPECT_TRUE(check.problems.empty()) << check.Report();
}

}  // namespace

TEST(KvTree, RandomChangesMatchAModelAcrossReopens) {
  auto disk = std::make_shared<MemDisk>();
  auto db = OpenMem(disk);
  std::map<std::string, std::string> model;  // "bucket\tkey" -> value
  std::mt19937 rng(7);
  const std::vector<std::string> buckets = {"alpha", "beta", "store"};
  for (int round = 0; round < 60; round++) {
    Error err = db->Update([&](Tx& tx) -> Error {
      const int ops = 1 + static_cast<int>(rng() % 80);
      for (int i = 0; i < ops; i++) {
        const std::string& bn = buckets[rng() % buckets.size()];
        auto b = tx.CreateBucketIfNotExists(bn);
        if (!b.ok()) return b.error();
        const std::string key = "k" + std::to_string(rng() % 700);
        if (rng() % 3 == 0) {
          if (auto e = (*b)->Delete(key)) return e;
          model.erase(bn + "\t" + key);
        } else {
          // Mostly small values, sometimes values that span several pages.
          const size_t len = rng() % 10 == 0 ? 4000 + rng() % 20000 : rng() % 300;
          std::string v(len, static_cast<char>('a' + rng() % 26));
          if (auto e = (*b)->Put(key, v)) return e;
          model[bn + "\t" + key] = v;
        }
      }
      return {};
    });
    ASSERT_FALSE(err) << err.message();
    ExpectSound(*disk);
    if (round % 10 == 9) {
      ASSERT_FALSE(db->Close());
      db = OpenMem(disk);
    }
  }
  std::map<std::string, std::string> got;
  for (auto& [k, v] : Dump(*db)) {
    if (v != "<bucket>") got[k.substr(1)] = v;
  }
  EXPECT_EQ(got, model);
}

TEST(KvTree, DeletingEverythingLeavesASoundEmptyTree) {
  auto disk = std::make_shared<MemDisk>();
  auto db = OpenMem(disk);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("b");
    for (int i = 0; i < 3000; i++) {
      if (auto e = (*b)->Put("key" + std::to_string(i), std::string(40, 'x'))) return e;
    }
    return {};
  }));
  ExpectSound(*disk);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.Child("b");
    for (int i = 0; i < 3000; i += 2) {
      if (auto e = (*b)->Delete("key" + std::to_string(i))) return e;
    }
    return {};
  }));
  ExpectSound(*disk);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto b = tx.Child("b");
    for (int i = 1; i < 3000; i += 2) {
      if (auto e = (*b)->Delete("key" + std::to_string(i))) return e;
    }
    return {};
  }));
  ExpectSound(*disk);
  // The emptied bucket went back inline and every page it used is free.
  EXPECT_EQ(RootElementValue(disk->current, "b").size(), 32u);
  EXPECT_EQ(Dump(*db), (std::map<std::string, std::string>{{"/b", "<bucket>"}}));
  ASSERT_FALSE(Put(*db, "b", "again", "1"));
  EXPECT_EQ(Get(*db, "b", "again"), "1");
}

TEST(KvTree, NestedBucketsAndIncompatibleKinds) {
  auto disk = std::make_shared<MemDisk>();
  auto db = OpenMem(disk);
  ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
    auto a = tx.CreateBucketIfNotExists("a");
    auto b = (*a)->CreateBucketIfNotExists("b");
    auto c = (*b)->CreateBucketIfNotExists("c");
    if (auto e = (*c)->Put("deep", "value")) return e;
    auto big = (*a)->CreateBucketIfNotExists("big");
    for (int i = 0; i < 200; i++) {
      if (auto e = (*big)->Put("n" + std::to_string(i), std::string(30, 'n'))) return e;
    }
    return (*a)->Put("plain", "p");
  }));
  ExpectSound(*disk);
  ASSERT_FALSE(db->Close());
  db = OpenMem(disk);
  Error err = db->Update([](Tx& tx) -> Error {
    auto a = tx.Child("a");
    EXPECT_EQ((*a)->Put("b", "x").message(), "incompatible value");
    EXPECT_EQ((*a)->Delete("b").message(), "incompatible value");
    EXPECT_EQ((*a)->CreateBucketIfNotExists("plain").error().message(), "incompatible value");
    EXPECT_EQ((*a)->Get("b")->has_value(), false);  // a bucket is no value
    EXPECT_EQ(*(*a)->Child("plain"), nullptr);      // and a value no bucket
    auto b = (*a)->Child("b");
    auto c = (*b)->Child("c");
    EXPECT_EQ(*(*c)->Get("deep"), "value");
    return (*c)->Put("deep", "changed");
  });
  ASSERT_FALSE(err) << err.message();
  ExpectSound(*disk);
  auto dump = Dump(*db);
  EXPECT_EQ(dump["/a/b/c\tdeep"], "changed");
  EXPECT_EQ(dump["/a/big\tn199"], std::string(30, 'n'));
  EXPECT_EQ(dump["/a\tplain"], "p");
}

TEST(KvTree, KeyAndValueLimits) {
  auto disk = std::make_shared<MemDisk>();
  auto db = OpenMem(disk);
  const char dummy = 0;
  struct Case {
    std::string key;
    std::string_view value;
    const char* err;
  } cases[] = {
      {std::string(32768, 'k'), "v", nullptr},
      {std::string(32769, 'k'), "v", "key too large"},
      {"", "v", "key required"},
      // Refused before a byte of it is read.
      {"k", std::string_view(&dummy, size_t{2147483647}), "value too large"},
      {"e", "", nullptr},
  };
  for (const auto& c : cases) {
    Error err = db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      return (*b)->Put(c.key, c.value);
    });
    EXPECT_EQ(err.message(), c.err ? c.err : "") << c.key.size();
  }
  EXPECT_EQ(Get(*db, "b", std::string(32768, 'k')), "v");
  EXPECT_EQ(Get(*db, "b", "e"), "");  // an empty value is present
  EXPECT_EQ(Get(*db, "b", "missing"), std::nullopt);
  Error err = db->View([](Tx& tx) -> Error {
    auto b = tx.Child("b");
    EXPECT_EQ((*b)->Put("x", "y").message(), "tx not writable");
    EXPECT_EQ(tx.CreateBucketIfNotExists("n").error().message(), "tx not writable");
    return {};
  });
  EXPECT_FALSE(err);
  err = db->Update([](Tx& tx) { return tx.CreateBucketIfNotExists("").error(); });
  EXPECT_EQ(err.message(), "bucket name required");
  ExpectSound(*disk);
}

TEST(KvTree, FailedTransactionWritesNothing) {
  auto disk = std::make_shared<MemDisk>();
  auto db = OpenMem(disk);
  ASSERT_FALSE(Put(*db, "b", "k", "v"));
  const std::string before = disk->current;
  Error err = db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("b");
    (void)(*b)->Put("k", "other");
    return Error("changed my mind");
  });
  EXPECT_EQ(err.message(), "changed my mind");
  EXPECT_EQ(disk->current, before);
  EXPECT_EQ(Get(*db, "b", "k"), "v");
}

TEST(KvTree, SubBucketMovesOutAndBackInline) {
  auto disk = std::make_shared<MemDisk>();
  auto db = OpenMem(disk);
  // The image is 16 + (16 + 1 + len) bytes: inline up to P/4 = 1024 bytes.
  struct Case {
    size_t len;
    bool inlined;
  } cases[] = {{991, true}, {992, false}, {991, true}, {5000, false}, {0, true}};
  for (const auto& c : cases) {
    ASSERT_FALSE(Put(*db, "b", "k", std::string(c.len, 'x')));
    const std::string v = RootElementValue(disk->current, "b");
    if (c.inlined) {
      EXPECT_EQ(v.size(), 16 + 16 + 16 + 1 + c.len) << c.len;
      EXPECT_EQ(U64(v, 0), 0u);
    } else {
      EXPECT_EQ(v.size(), 16u) << c.len;
      EXPECT_NE(U64(v, 0), 0u);
    }
    ExpectSound(*disk);  // a page left behind would be unreachable and not free
    EXPECT_EQ(Get(*db, "b", "k"), std::string(c.len, 'x'));
  }
}

TEST(KvTree, ReaderKeepsItsCommitWhileWritersReusePages) {
  auto disk = std::make_shared<MemDisk>();
  auto db = OpenMem(disk);
  ASSERT_FALSE(Put(*db, "b", "k", "old"));
  Error err = db->View([&](Tx& tx) -> Error {
    auto b = tx.Child("b");
    EXPECT_EQ(*(*b)->Get("k"), "old");
    // Commits beside the reader: the pages it reads are not reused while it runs.
    for (int i = 0; i < 20; i++) EXPECT_FALSE(Put(*db, "b", "k", "new" + std::to_string(i)));
    EXPECT_EQ(*(*b)->Get("k"), "old");
    auto again = tx.Child("b");
    EXPECT_EQ(*(*again)->Get("k"), "old");
    return {};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(Get(*db, "b", "k"), "new19");
  ExpectSound(*disk);
  // With the reader gone, the pages it kept are free again and the file stops growing.
  const size_t size = disk->current.size();
  for (int i = 0; i < 50; i++) ASSERT_FALSE(Put(*db, "b", "k", "v" + std::to_string(i)));
  EXPECT_EQ(disk->current.size(), size);
}

// A read inside a write transaction sees the last commit, not the changes the writer is making.
TEST(KvTree, AViewInsideAnUpdateSeesTheLastCommit) {
  auto disk = std::make_shared<MemDisk>();
  auto db = OpenMem(disk);
  ASSERT_FALSE(Put(*db, "b", "k", "old"));
  Error err = db->Update([&](Tx& tx) -> Error {
    auto b = tx.Child("b");
    if (!b.ok()) return b.error();
    if (auto e = (*b)->Put("k", "new")) return e;
    EXPECT_EQ(Get(*db, "b", "k"), "old");
    EXPECT_EQ(*(*b)->Get("k"), "new");
    return {};
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(Get(*db, "b", "k"), "new");
  ExpectSound(*disk);
}

TEST(KvTree, FreelistWithTheCountForm) {
  // A sparse real file: metas, the root leaf in page 2, a freelist in pages 3.., and n free pages after it.
  struct Case {
    size_t n;
    bool countForm;
    size_t listedAfter;  // free and pending ids after one commit (see the arithmetic below)
  } cases[] = {{65534, false, 65533}, {65535, true, 65535}};
  for (const auto& c : cases) {
    orvidel::testing::TempDir dir;
    const std::string path = dir / "big.db";
    const size_t flBytes = orvidel::kv::format::FreelistSize(c.n);
    const uint64_t flPages = (flBytes + P - 1) / P;
    const uint64_t first = 3 + flPages, pgid = first + c.n;
    std::string fl(flPages * P, '\0');
    fl.replace(0, 16, LE(3, 8) + LE(0x10, 2) + LE(c.countForm ? 0xFFFF : c.n, 2) + LE(flPages - 1, 4));
    size_t at = 16;
    if (c.countForm) {
      fl.replace(16, 8, LE(c.n, 8));
      at = 24;
    }
    for (uint64_t i = 0; i < c.n; i++) fl.replace(at + 8 * i, 8, LE(first + i, 8));
    std::string head = MetaPage(0, 2, 3, pgid, 0) + MetaPage(1, 2, 3, pgid, 1) + Page(2, 0x02) + fl;
    orvidel::testing::WriteFile(path, head, 0600);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(pgid * P)), 0);

    auto db = DB::Open(path, Options{});
    ASSERT_TRUE(db.ok()) << db.error().message();
    ASSERT_FALSE(Put(**db, "b", "k", "v"));
    ASSERT_FALSE((*db)->Close());
    // The new list has the old free ids minus the pages taken, plus the old root and list (pending).
    std::string bytes(pgid * P, '\0');
    {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
    auto check = orvidel::testing::CheckKvFile(bytes);
    EXPECT_TRUE(check.problems.empty()) << check.Report();
    const uint64_t newList = U64(bytes, 16 + 32);  // txid 2 went to page 0
    const uint64_t newPages = U32(bytes, newList * P + 12) + 1;
    EXPECT_EQ(check.freeCount + 1 + newPages, pgid - 2) << c.n;  // the root leaf and the list are in use
    // One page went to the root leaf; the old root and list pages are pending; the new list takes
    // floor(size / P) + 1 pages of the free ones.
    EXPECT_EQ(check.freeCount, c.listedAfter);
    if (c.listedAfter >= 0xFFFF) {
      EXPECT_EQ(U64(bytes, newList * P + 10) & 0xFFFF, 0xFFFFu);
      EXPECT_EQ(U64(bytes, newList * P + 16), c.listedAfter);
    } else {
      EXPECT_EQ(U64(bytes, newList * P + 10) & 0xFFFF, c.listedAfter);
    }
    auto reopened = DB::Open(path, Options{});
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(Get(**reopened, "b", "k"), "v");
  }
}
