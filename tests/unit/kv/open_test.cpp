// Opening files: what is accepted, which meta wins, and the failures of damaged files.
#include <gtest/gtest.h>

#include <random>

#include "kv/format.h"
#include "kv_util.h"
#include "support/support.h"

using namespace kvtest;
using orvidel::testing::MemDisk;

namespace {

std::shared_ptr<MemDisk> DiskWith(std::string bytes) {
  auto d = std::make_shared<MemDisk>();
  d->durable = d->current = std::move(bytes);
  return d;
}

std::string OpenFailure(const std::shared_ptr<MemDisk>& disk) {
  auto db = DB::Open(std::make_unique<orvidel::testing::MemFile>(disk), Options{});
  return db.ok() ? std::string("opened") : db.error().message();
}

std::string Initial() {
  return MetaPage(0, 3, 2, 4, 0) + MetaPage(1, 3, 2, 4, 1) + Page(2, 0x10) + Page(3, 0x02);
}

// Damages the meta record in a slot so that its checksum fails.
void Damage(std::string& bytes, int slot) {
  bytes[slot * P + 16 + 40] ^= 0x40;
}

uint64_t U64(const std::string& b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}

}  // namespace

TEST(KvOpen, FilesThatAreNotStoreFiles) {
  std::string text(9000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    const char* err;
  } cases[] = {
      {"100 arbitrary bytes", std::string(100, '\x5a'), "invalid database"},
      {"5000 bytes of text", text.substr(0, 5000), "file size too small"},
      {"8192 bytes of text", text.substr(0, 8192), "invalid database"},
      // The initial page 0 alone is part of an interrupted first set-up (see below); a commit's is not.
      {"4096 bytes whose valid page-0 meta is a commit's", MetaPage(0, 3, 2, 4, 2), "file size too small"},
      {"version 1 in both metas",
       MetaPage(0, 3, 2, 4, 0, 1) + MetaPage(1, 3, 2, 4, 1, 1) + Page(2, 0x10) + Page(3, 2),
       "version mismatch"},
      {"both checksums wrong",
       [] {
         std::string b = Initial();
         Damage(b, 0);
         Damage(b, 1);
         return b;
       }(),
       "checksum error"},
      {"page 0 of text, page 1 damaged: page 0's failure",
       [] {
         std::string b = Initial();
         b.replace(0, P, std::string(P, 't'));
         Damage(b, 1);
         return b;
       }(),
       "invalid database"},
      {"root page beyond the high-water mark",
       MetaPage(0, 9, 2, 4, 0) + MetaPage(1, 9, 2, 4, 1) + Page(2, 0x10) + Page(3, 2),
       "page 1: root page 9 outside the file's 4 pages"},
      {"freelist page beyond the high-water mark",
       MetaPage(0, 3, 7, 4, 0) + MetaPage(1, 3, 7, 4, 1) + Page(2, 0x10) + Page(3, 2),
       "page 7: beyond the high-water mark 4"},
      {"freelist page of the wrong kind",
       MetaPage(0, 3, 3, 4, 0) + MetaPage(1, 3, 3, 4, 1) + Page(2, 0x10) + Page(3, 2),
       "page 3: not a freelist page"},
      {"freelist page beyond the end of the file",
       MetaPage(0, 3, 2, 4, 0) + MetaPage(1, 3, 2, 4, 1) + Page(2, 0x10, 0, 5) + Page(3, 2),
       "page 2: overflow beyond the high-water mark 4"},
      // A mark beyond the file is refused also when a free list is stored: the next commit would grow
      // the file to the mark, or (past 2^52 pages) write at offsets that wrap around onto the live pages.
      {"a free list and a high-water mark beyond the file",
       MetaPage(0, 3, 2, 9, 0) + MetaPage(1, 3, 2, 9, 1) + Page(2, 0x10) + Page(3, 2),
       "page 1: 9 pages in use, more than the file's 4"},
      {"a free list and a high-water mark of 2^24 pages",
       MetaPage(0, 3, 2, uint64_t{1} << 24, 0) + MetaPage(1, 3, 2, uint64_t{1} << 24, 1) + Page(2, 0x10) +
           Page(3, 2),
       "page 1: 16777216 pages in use, more than the file's 4"},
      {"a free list and a high-water mark whose offsets wrap around",
       MetaPage(0, 3, 2, (uint64_t{1} << 52) + 2, 0) + MetaPage(1, 3, 2, (uint64_t{1} << 52) + 2, 1) +
           Page(2, 0x10) + Page(3, 2),
       "page 1: 4503599627370498 pages in use, more than the file's 4"},
      {"free id that is a meta page",
       MetaPage(0, 3, 2, 4, 0) + MetaPage(1, 3, 2, 4, 1) + Freelist(2, {1}) + Page(3, 2),
       "page 2: free page 1 outside the file's 4 pages"},
      {"free id listed twice",
       MetaPage(0, 3, 2, 5, 0) + MetaPage(1, 3, 2, 5, 1) + Freelist(2, {4, 4}) + Page(3, 2) + Page(4, 2),
       "page 2: free page 4 listed twice"},
      {"no free list and a high-water mark far beyond the file",
       MetaPage(0, 3, ~uint64_t{0}, uint64_t{1} << 40, 0) +
           MetaPage(1, 3, ~uint64_t{0}, uint64_t{1} << 40, 1) + Page(2, 0x10) + Page(3, 2),
       "page 1: 1099511627776 pages in use, more than the file's 4"},
      {"freelist header naming another page",
       MetaPage(0, 3, 2, 4, 0) + MetaPage(1, 3, 2, 4, 1) + Page(3, 0x10) + Page(3, 2),
       "page 2: its header names page 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenFailure(DiskWith(c.bytes)), c.err) << c.name;
}

TEST(KvOpen, ZeroChecksumIsValid) {
  std::string b = Initial();
  b.replace(16 + 56, 8, LE(0, 8));
  b.replace(P + 16 + 56, 8, LE(0, 8));
  EXPECT_EQ(OpenFailure(DiskWith(b)), "opened");
}

// The first set-up writes the initial pages at once and syncs them; a power cut before the sync leaves the
// file at any length, with each 512-byte sector of those pages still zero or already written. Such a file
// holds no commit and is set up again; the whole initial pages open as they are.
TEST(KvOpen, PartOfAnInterruptedFirstSetUpIsSetUpAgain) {
  auto zeroed = [](std::string b, size_t off, size_t n) { return b.replace(off, n, std::string(n, '\0')); };
  const std::string init = Initial();
  // The pages that the first commit writes beyond the initial ones, in the length it grows the file to.
  const std::string firstCommit = [] {
    auto disk = std::make_shared<MemDisk>();
    EXPECT_FALSE(Put(*OpenMem(disk), "store", "AgentToken", "t"));
    return disk->current.substr(4 * P);
  }();
  struct Case {
    const char* name;
    std::string bytes;
    bool setUpAgain;
  } cases[] = {
      {"the free list's header still zero", zeroed(init, 2 * P, 512), true},
      {"the root leaf's header still zero", zeroed(init, 3 * P, 512), true},
      {"both metas still zero", zeroed(zeroed(init, 0, 512), P, 512), true},
      {"page 0's meta still zero", zeroed(init, 0, 512), true},
      {"only the first page", init.substr(0, P), true},
      {"only the first sector", init.substr(0, 512), true},
      {"only 8 bytes", init.substr(0, 8), true},
      {"the length of the initial pages, all zero", std::string(4 * P, '\0'), true},
      {"the free list's header still zero, the first commit's pages beyond",
       zeroed(init, 2 * P, 512) + firstCommit, true},
      {"the whole initial pages", init, false},
      {"the whole initial pages, the first commit's pages beyond", init + firstCommit, false},
  };
  for (const auto& c : cases) {
    auto disk = DiskWith(c.bytes);
    auto db = OpenMem(disk);
    ASSERT_TRUE(db) << c.name;
    EXPECT_EQ(db->SetUpAgain(), c.setUpAgain) << c.name;
    EXPECT_TRUE(disk->current.substr(0, 4 * P) == init) << c.name;
    EXPECT_EQ(disk->current.size(), std::max<size_t>(c.bytes.size(), 4 * P)) << c.name;
    ASSERT_FALSE(Put(*db, "store", "AgentToken", "t")) << c.name;
    db.reset();
    db = OpenMem(disk);
    EXPECT_FALSE(db->SetUpAgain()) << c.name;
    EXPECT_EQ(Get(*db, "store", "AgentToken"), "t") << c.name;
    auto check = CheckDisk(*disk);
    EXPECT_TRUE(check.problems.empty()) << c.name << "\n" << check.Report();
  }
}

// Anything but zeros and the initial pages, and a file longer than the first set-up makes it, may hold a
// commit or be no store file at all: it keeps its failure and is not written.
TEST(KvOpen, AFileThatMayHoldACommitIsNeverSetUpAgain) {
  auto zeroed = [](std::string b, size_t off, size_t n) { return b.replace(off, n, std::string(n, '\0')); };
  const std::string torn = zeroed(Initial(), 2 * P, 512);
  // After the first commit (its meta in page 0), with its free list in page 5.
  const std::string committed = [] {
    auto disk = std::make_shared<MemDisk>();
    EXPECT_FALSE(Put(*OpenMem(disk), "store", "AgentToken", "t"));
    return disk->current;
  }();
  ASSERT_EQ(committed.size(), 32768u);
  struct Case {
    const char* name;
    std::string bytes;
    const char* err;
  } cases[] = {
      {"100 bytes of text", std::string(100, 't'), "invalid database"},
      {"a torn free list, longer than the first set-up makes a file", torn + std::string(28 * 1024 + 1, '\0'),
       "page 2: its header names page 0"},
      {"a torn free list and a sector of text",
       std::string(torn).replace(3 * P + 1024, 512, std::string(512, 't')),
       "page 2: its header names page 0"},
      {"a commit's meta and its free list of zeros", zeroed(committed, 5 * P, 512),
       "page 5: its header names page 0"},
      {"a commit's damaged meta and a torn free list",
       zeroed(std::string(committed).replace(16 + 40, 1, "\x7f"), 2 * P, 512),
       "page 2: its header names page 0"},
  };
  for (const auto& c : cases) {
    auto disk = DiskWith(c.bytes);
    EXPECT_EQ(OpenFailure(disk), c.err) << c.name;
    EXPECT_TRUE(disk->current == c.bytes) << c.name;
  }
}

TEST(KvOpen, DamagedMetaFallsBackToTheOther) {
  // Two commits: txid 2 (k=one) in page 0, txid 3 (k=two) in page 1.
  auto disk = std::make_shared<MemDisk>();
  {
    auto db = OpenMem(disk);
    ASSERT_FALSE(Put(*db, "b", "k", "one"));
    ASSERT_FALSE(Put(*db, "b", "k", "two"));
  }
  const std::string good = disk->current;
  ASSERT_EQ(U64(good, 16 + 48), 2u);
  ASSERT_EQ(U64(good, P + 16 + 48), 3u);
  struct Case {
    int slot;
    std::optional<std::string> value;
  } cases[] = {{0, "two"}, {1, "one"}};
  for (const auto& c : cases) {
    std::string b = good;
    Damage(b, c.slot);
    auto d = DiskWith(b);
    auto db = OpenMem(d);
    ASSERT_TRUE(db);
    EXPECT_EQ(Get(*db, "b", "k"), c.value) << "slot " << c.slot;
    // The older state is whole, and writing on goes on from it.
    ASSERT_FALSE(Put(*db, "b", "k", "three"));
    EXPECT_EQ(Get(*db, "b", "k"), "three");
    auto check = CheckDisk(*d);
    EXPECT_TRUE(check.problems.empty()) << check.Report();
  }
}

TEST(KvOpen, DamagedPagesGiveErrorsNamingThePage) {
  // A file with a separate bucket "b" whose root page 4 is a branch; its pages are edited below.
  auto make = [](const std::string& branch, uint64_t pgid) {
    std::string root = Page(3, 0x02, 1);
    const std::string elem = LE(1, 4) + LE(16, 4) + LE(1, 4) + LE(16, 4);
    root.replace(16, elem.size(), elem);
    root.replace(32, 1, "b");
    root.replace(33, 16, LE(4, 8) + LE(0, 8));
    std::string b = MetaPage(0, 3, 2, pgid, 0) + MetaPage(1, 3, 2, pgid, 1) + Freelist(2, {}) + root + branch;
    while (b.size() < pgid * P) b += Page(b.size() / P, 0x02);
    return b;
  };
  auto branchTo = [](uint64_t self, uint64_t child) {
    std::string p = Page(self, 0x01, 1);
    const std::string elem = LE(16, 4) + LE(1, 4) + LE(child, 8);
    p.replace(16, elem.size(), elem);
    p.replace(32, 1, "a");
    return p;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* err;
  } cases[] = {
      {"child beyond the high-water mark", make(branchTo(4, 50), 6), "page 50: beyond the high-water mark 6"},
      {"child that is a meta page", make(branchTo(4, 1), 6), "page 1: a meta page where a data page belongs"},
      {"branch that points at itself", make(branchTo(4, 4), 6), "page 4: tree deeper than 64 levels"},
      {"child with a wrong header", make(branchTo(4, 5), 6).replace(5 * P, 8, LE(9, 8)),
       "page 5: its header names page 9"},
      {"child whose overflow passes the end", make(branchTo(4, 5), 6).replace(5 * P + 12, 4, LE(1, 4)),
       "page 5: overflow beyond the high-water mark 6"},
      {"child of the wrong kind", make(branchTo(4, 5), 6).replace(5 * P + 8, 2, LE(0x10, 2)),
       "page 5: not a branch or leaf page (flags 0x0010)"},
      {"empty branch", make(Page(4, 0x01, 0), 6), "page 4: empty branch page"},
      {"element beyond its page", make(branchTo(4, 5), 6).replace(4 * P + 16 + 4, 4, LE(5000, 4)),
       "page 4: element 0 reaches beyond the page"},
  };
  for (const auto& c : cases) {
    auto disk = DiskWith(c.bytes);
    auto db = OpenMem(disk);
    ASSERT_TRUE(db) << c.name;
    Error readErr = db->View([](Tx& tx) -> Error {
      auto b = tx.Child("b");
      if (!b.ok()) return b.error();
      auto v = (*b)->Get("a");
      return v.ok() ? Error() : v.error();
    });
    EXPECT_EQ(readErr.message(), c.err) << c.name;
    // Writing meets the same damage and leaves the file as it was.
    const std::string before = disk->current;
    Error writeErr = Put(*db, "b", "a", "x");
    EXPECT_TRUE(writeErr) << c.name;
    EXPECT_EQ(disk->current, before) << c.name;
  }
}

// A walk over every element meets each page once: a damaged branch that names a page twice, or itself,
// fails instead of listing elements twice or walking without end.
TEST(KvOpen, WalkOfADamagedTreeEnds) {
  // Bucket "b" has the branch page 4 as its root, with the keys "a" and "b" pointing at the given pages.
  auto make = [](uint64_t first, uint64_t second) {
    std::string root = Page(3, 0x02, 1);
    const std::string elem = LE(1, 4) + LE(16, 4) + LE(1, 4) + LE(16, 4);
    root.replace(16, elem.size(), elem);
    root.replace(32, 1, "b");
    root.replace(33, 16, LE(4, 8) + LE(0, 8));
    std::string branch = Page(4, 0x01, 2);
    branch.replace(16, 16, LE(32, 4) + LE(1, 4) + LE(first, 8));
    branch.replace(32, 16, LE(17, 4) + LE(1, 4) + LE(second, 8));
    branch.replace(48, 2, "ab");
    return MetaPage(0, 3, 2, 6, 0) + MetaPage(1, 3, 2, 6, 1) + Freelist(2, {}) + root + branch +
           Page(5, 0x02);
  };
  struct Case {
    uint64_t first, second;
    const char* err;
  } cases[] = {{4, 4, "page 4: referenced twice"}, {5, 5, "page 5: referenced twice"}};
  for (const auto& c : cases) {
    auto disk = DiskWith(make(c.first, c.second));
    auto db = OpenMem(disk);
    ASSERT_TRUE(db);
    int elements = 0;
    Error err = db->View([&](Tx& tx) -> Error {
      auto b = tx.Child("b");
      if (!b.ok()) return b.error();
      return (*b)->ForEach([&](std::string_view, const std::string_view*) -> Error {
        elements++;
        return {};
      });
    });
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(elements, 0);
  }
}

// Random damage to a file of every shape must never crash the engine: every open, read and write either
// works or fails with an error.
TEST(KvOpen, RandomDamageNeverCrashes) {
  auto disk = std::make_shared<MemDisk>();
  {
    auto db = OpenMem(disk);
    Error err = db->Update([](Tx& tx) -> Error {
      auto a = tx.CreateBucketIfNotExists("many");
      if (!a.ok()) return a.error();
      for (int i = 0; i < 600; i++) {
        if (auto e = (*a)->Put("key" + std::to_string(i * 7919 % 600), std::string(20 + i % 50, 'v')))
          return e;
      }
      auto n = (*a)->CreateBucketIfNotExists("nested");
      if (!n.ok()) return n.error();
      if (auto e = (*n)->Put("big", std::string(9000, 'b'))) return e;
      auto s = tx.CreateBucketIfNotExists("store");
      if (!s.ok()) return s.error();
      return (*s)->Put("AgentToken", "token");
    });
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(Put(*db, "store", "SecureToken", "secret"));
  }
  const std::string good = disk->current;
  std::mt19937 rng(12345);
  int opened = 0;
  for (int round = 0; round < 400; round++) {
    std::string b = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; e++) {
      const size_t page = rng() % (b.size() / P);
      // Damage headers and element tables most of the time, anything else sometimes.
      const size_t off = page * P + (rng() % 4 == 0 ? rng() % P : rng() % 64);
      const size_t len = 1 + rng() % 8;
      for (size_t i = 0; i < len && off + i < b.size(); i++) b[off + i] = static_cast<char>(rng());
    }
    if (rng() % 8 == 0) b.resize(rng() % b.size());
    auto d = DiskWith(b);
    auto db = DB::Open(std::make_unique<orvidel::testing::MemFile>(d), Options{});
    if (!db.ok()) continue;
    opened++;
    std::map<std::string, std::string> seen;
    (void)(*db)->View([&](Tx& tx) -> Error {
      return tx.ForEach([&](std::string_view name) -> Error {
        auto bk = tx.Child(name);
        if (!bk.ok() || !*bk) return {};
        (void)(*bk)->ForEach([&](std::string_view k, const std::string_view* v) -> Error {
          seen[std::string(k)] = v ? std::string(*v) : "";
          return {};
        });
        (void)(*bk)->Get("key5");
        return {};
      });
    });
    (void)Put(**db, "many", "key1", "changed");
    (void)Put(**db, "store", "AgentToken", std::string(2000, 't'));
    (void)(*db)->Update([](Tx& tx) -> Error {
      auto bk = tx.Child("many");
      if (!bk.ok() || !*bk) return {};
      for (int i = 0; i < 300; i++) (void)(*bk)->Delete("key" + std::to_string(i));
      return {};
    });
  }
  EXPECT_GT(opened, 100);
}

TEST(KvOpen, MissingFreelistIsRebuiltAndStored) {
  auto disk = std::make_shared<MemDisk>();
  {
    auto db = OpenMem(disk);
    for (int i = 0; i < 5; i++) ASSERT_FALSE(Put(*db, "b", "k" + std::to_string(i), std::string(1500, 'x')));
  }
  // Replace the current meta's freelist id by "none".
  std::string b = disk->current;
  const int slot = U64(b, 16 + 48) > U64(b, P + 16 + 48) ? 0 : 1;
  const uint64_t txid = U64(b, slot * P + 16 + 48);
  b.replace(slot * P, P,
            MetaPage(slot, U64(b, slot * P + 16 + 16), ~uint64_t{0}, U64(b, slot * P + 16 + 40), txid));
  auto d = DiskWith(b);
  auto db = OpenMem(d);
  ASSERT_TRUE(db);
  // One empty commit stored a free list.
  auto check = CheckDisk(*d);
  EXPECT_EQ(check.txid, txid + 1);
  EXPECT_TRUE(check.problems.empty()) << check.Report();
  EXPECT_EQ(Get(*db, "b", "k4"), std::string(1500, 'x'));
}

TEST(KvOpen, LockTimeoutAndWaitingForEver) {
  orvidel::testing::TempDir dir;
  const std::string path = dir / "x.db";
  auto first = DB::Open(path, Options{});
  ASSERT_TRUE(first.ok());
  {
    // The lock belongs to the open file, so a second open in the same process waits too. A fast clock
    // shrinks the second.
    Options o;
    o.timeout = std::chrono::seconds(1);
    o.clock = std::make_shared<orvidel::base::TestClock>(20.0);
    auto second = DB::Open(path, o);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "timeout");
    EXPECT_TRUE(second.error().IsTimeout());
  }
  {
    // Time-out zero: waits until the holder lets go.
    Options o;
    o.clock = std::make_shared<orvidel::base::TestClock>(20.0);
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE((*first)->Close());
    });
    auto third = DB::Open(path, o);
    closer.join();
    ASSERT_TRUE(third.ok()) << third.error().message();
  }
}

TEST(KvOpen, CloseEndsEveryTransaction) {
  auto disk = std::make_shared<MemDisk>();
  auto db = OpenMem(disk);
  ASSERT_FALSE(db->Close());
  EXPECT_FALSE(db->Close());  // a second close does nothing
  EXPECT_EQ(db->View([](Tx&) { return Error(); }).message(), "database not open");
  EXPECT_EQ(db->Update([](Tx&) { return Error(); }).message(), "database not open");
  // The lock is free again.
  EXPECT_TRUE(OpenMem(disk));
}

// Keys out of order, repeated, or outside the range a branch gives their page would make searches miss keys
// that are there, and a write would then lose them while reporting success: every page read is checked.
TEST(KvOpen, KeysOutOfOrderAreDamageNotLostData) {
  auto renameKey = [](MemDisk& d, const std::string& from, const std::string& to) {
    // The same length, so the layout stays; the last copy written is the live one.
    const size_t at = d.current.rfind(from);
    ASSERT_NE(at, std::string::npos) << from;
    d.current.replace(at, from.size(), to);
    d.durable = d.current;
  };
  auto attempt = [](DB& db, const std::string& bucket, const std::string& key) {
    std::string out;
    Error read = db.View([&](Tx& tx) -> Error {
      auto b = tx.Child(bucket);
      if (!b.ok()) return b.error();
      if (!*b) return Error("no bucket");
      auto v = (*b)->Get(key);
      if (!v.ok()) return v.error();
      return {};
    });
    Error write = Put(db, bucket, key, "new");
    return std::make_pair(read.message(), write.message());
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;  // written in this order
    std::string from, to, probe, err;
  };
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 200; i++) many.emplace_back("k" + std::to_string(1000 + i), std::string(60, 'v'));
  const Case cases[] = {
      {"an inline bucket's keys out of order",
       {{"AgentToken", "tok"}, {"OpenVPNProcessName", "openvpn"}},
       "AgentToken",
       "ZgentToken",
       "AgentToken",
       "inline bucket in page 4: element 1 is out of key order"},
      {"a key repeated",
       {{"AgentToken", "tok"}, {"AgentTokeo", "other"}},
       "AgentTokeo",
       "AgentToken",
       "AgentToken",
       "inline bucket in page 4: element 1 repeats the key before it"},
      // The 200 keys split into leaves of 25; the first key of the leaf from k1150 on is made smaller
      // than the branch element that leads to it, still in order within the page.
      {"a leaf's key below its branch element", many, "k1150" + std::string(60, 'v'),
       "k0150" + std::string(60, 'v'), "k1160", "keys outside the range its parent gives"},
  };
  for (const auto& c : cases) {
    auto disk = std::make_shared<MemDisk>();
    {
      auto db = OpenMem(disk);
      ASSERT_TRUE(db);
      ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("store");
        if (!b.ok()) return b.error();
        for (const auto& [k, v] : c.keys) {
          if (auto err = (*b)->Put(k, v)) return err;
        }
        return {};
      }));
    }
    renameKey(*disk, c.from, c.to);
    auto db = OpenMem(disk);
    ASSERT_TRUE(db) << c.name;
    const std::string before = disk->current;
    auto [read, write] = attempt(*db, "store", c.probe);
    EXPECT_NE(read.find(c.err), std::string::npos) << c.name << ": " << read;
    EXPECT_NE(write.find(c.err), std::string::npos) << c.name << ": " << write;
    EXPECT_TRUE(disk->current == before) << c.name << ": a refused write changes nothing";
  }
}

// A meta whose transaction id is at its maximum (only damage makes one) cannot be followed: the next id
// would wrap to 0 and the next open would pick the other meta. The write fails; the data stays readable.
TEST(KvOpen, ACommitAfterTheHighestTransactionIdIsRefused) {
  auto disk = std::make_shared<MemDisk>();
  {
    auto db = OpenMem(disk);
    ASSERT_TRUE(db);
    ASSERT_FALSE(Put(*db, "store", "AgentToken", "kept"));
  }
  // The current meta (txid 2, page 0) gets the highest id, with its checksum made right.
  std::string& b = disk->current;
  ASSERT_EQ(U64(b, 16 + 48), 2u);
  b.replace(16 + 48, 8, LE(~uint64_t{0}, 8));
  b.replace(16 + 56, 8, LE(Fnv(b.substr(16, 56)), 8));
  disk->durable = b;
  auto db = OpenMem(disk);
  ASSERT_TRUE(db);
  EXPECT_EQ(Put(*db, "store", "AgentToken", "new").message(),
            "damaged meta page: transaction id 18446744073709551615 cannot grow");
  EXPECT_EQ(Get(*db, "store", "AgentToken"), "kept");
}

// A bucket whose root page is the root of a bucket around it would nest without end for whoever walks the
// buckets: it is a damaged page.
TEST(KvOpen, ABucketInsideItselfIsDamage) {
  auto leaf = [](uint64_t id, const std::string& key, uint64_t root) {
    std::string p = Page(id, 0x02);
    std::vector<orvidel::kv::format::Inode> in = {
        {orvidel::kv::format::kBucketLeafFlag, 0, key, LE(root, 8) + LE(0, 8)}};
    EXPECT_FALSE(orvidel::kv::format::WriteNode(orvidel::kv::format::U8(p.data()), true, in));
    return p;
  };
  auto disk = DiskWith(MetaPage(0, 3, 2, 5, 0) + MetaPage(1, 3, 2, 5, 1) + Page(2, 0x10) + leaf(3, "a", 4) +
                       leaf(4, "b", 4));
  auto db = OpenMem(disk);
  ASSERT_TRUE(db);
  Error err = db->View([](Tx& tx) -> Error {
    auto a = tx.Child("a");
    if (!a.ok()) return a.error();
    auto b = (*a)->Child("b");
    if (!b.ok()) return b.error();
    return Error("opened");
  });
  EXPECT_EQ(err.message(), "page 4: a bucket inside itself");
}
