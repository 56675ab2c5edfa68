// Failing writes and syncs, and power cuts: a commit is all or nothing, and the file always opens with a
// commit that was made (or the one being made) and passes the structural check.
#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <set>

#include "kv_util.h"

using namespace kvtest;
using orvidel::testing::MemDisk;

namespace {

using Fault = MemDisk::Fault;

// Fails the n-th call of op (counting from 1) once.
std::function<Fault(std::string_view, int64_t)> FailNth(std::string op, int n,
                                                        std::string text = "input/output error",
                                                        bool appliedAnyway = false) {
  auto count = std::make_shared<int>(0);
  return [=](std::string_view o, int64_t) {
    Fault f;
    if (o == op && ++*count == n) {
      f.fail = true;
      f.text = text;
      f.appliedAnyway = appliedAnyway;
    }
    return f;
  };
}

// Fails the write of a meta page.
std::function<Fault(std::string_view, int64_t)> FailMetaWrite() {
  return [](std::string_view o, int64_t off) {
    Fault f;
    f.fail = o == "write" && off < static_cast<int64_t>(2 * P);
    return f;
  };
}

void ExpectSound(const MemDisk& d) {
  auto check = CheckDisk(d);
  EXPECT_TRUE(check.problems.empty()) << check.Report();
}

}  // namespace

// Writes the token and three buckets of their own page each, so that a commit needs more single pages
// than the free list holds and its free list lands at the high-water mark, which grows the file.
Error WriteAll(DB& db, const std::string& token, char fill) {
  return db.Update([&](Tx& tx) -> Error {
    auto s = tx.CreateBucketIfNotExists("store");
    if (auto e = (*s)->Put("AgentToken", token)) return e;
    for (const char* n : {"x1", "x2", "x3"}) {
      auto b = tx.CreateBucketIfNotExists(n);
      if (auto e = (*b)->Put("v", std::string(1500, fill))) return e;
    }
    return {};
  });
}

TEST(KvFaults, FailedCommitKeepsThePreviousValueAndTheNextCommitWorks) {
  const std::string big(100 * 1024, 'B');  // moves out of line and makes the file grow
  struct Case {
    const char* name;
    std::function<Fault(std::string_view, int64_t)> hook;
    const char* err;
  } cases[] = {
      {"page write", FailNth("write", 1), "write /mem/orvidel.db: input/output error"},
      {"sync of the pages", FailNth("datasync", 1), "input/output error"},
      {"meta write", FailMetaWrite(), "write /mem/orvidel.db: input/output error"},
      {"sync of the meta", FailNth("datasync", 2), "input/output error"},
      {"sync of the meta that did reach the disk", FailNth("datasync", 2, "input/output error", true),
       "input/output error"},
      {"growing the file", FailNth("truncate", 1, "file too large"),
       "file resize error: truncate /mem/orvidel.db: file too large"},
      {"sync after growing", FailNth("sync", 1), "file sync error: sync /mem/orvidel.db: input/output error"},
  };
  for (const auto& c : cases) {
    auto disk = std::make_shared<MemDisk>();
    auto db = OpenMem(disk);
    ASSERT_FALSE(WriteAll(*db, "first", 'a')) << c.name;
    disk->hook = c.hook;
    EXPECT_EQ(WriteAll(*db, big, 'b').message(), c.err) << c.name;
    disk->hook = nullptr;
    EXPECT_TRUE(Get(*db, "store", "AgentToken") == "first") << c.name;
    EXPECT_TRUE(Get(*db, "x2", "v") == std::string(1500, 'a')) << c.name;
    ASSERT_FALSE(WriteAll(*db, "third", 'c')) << c.name;
    EXPECT_TRUE(Get(*db, "store", "AgentToken") == "third") << c.name;
    ExpectSound(*disk);
    ASSERT_FALSE(db->Close());
    db = OpenMem(disk);
    EXPECT_TRUE(Get(*db, "store", "AgentToken") == "third") << c.name;
    EXPECT_TRUE(Get(*db, "x3", "v") == std::string(1500, 'c')) << c.name;
  }
}

TEST(KvFaults, FailedInitialisationLeavesAnEmptyFile) {
  auto disk = std::make_shared<MemDisk>();
  disk->hook = FailNth("datasync", 1, "no space left on device");
  auto db = DB::Open(std::make_unique<orvidel::testing::MemFile>(disk), Options{});
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "no space left on device");
  EXPECT_EQ(disk->current.size(), 0u);
  EXPECT_EQ(disk->durable.size(), 0u);
  EXPECT_FALSE(disk->locked);
  disk->hook = nullptr;
  EXPECT_TRUE(OpenMem(disk));
}

// A sync that reports failure although the meta reached the disk leaves that commit possibly durable. The
// next commit must not write over its pages, or a power cut before the next meta would leave a file whose
// newest meta points at pages of another commit.
TEST(KvFaults, PagesOfAPossiblyDurableCommitAreNotReused) {
  auto disk = std::make_shared<MemDisk>();
  auto db = OpenMem(disk);
  ASSERT_FALSE(Put(*db, "b", "k", std::string(3000, 'A')));
  ASSERT_FALSE(Put(*db, "b", "k", std::string(3000, 'A')));  // leaves freed pages to reuse
  disk->hook = FailNth("datasync", 2, "input/output error", true);
  ASSERT_TRUE(Put(*db, "b", "k", std::string(3000, 'B')));
  // The next commit gets its pages written and synced, and then the power goes before its meta.
  disk->hook = FailMetaWrite();
  ASSERT_TRUE(Put(*db, "b", "k", std::string(3000, 'C')));
  disk->hook = nullptr;
  std::mt19937 rng(1);
  disk->Crash(rng, false);
  db = OpenMem(disk);
  EXPECT_TRUE(Get(*db, "b", "k") == std::string(3000, 'B'));
  ExpectSound(*disk);
}

TEST(KvFaults, PowerCutsKeepTheLastCommitOrTheOneBeingMade) {
  auto disk = std::make_shared<MemDisk>();
  auto db = OpenMem(disk);
  ASSERT_FALSE(Put(*db, "store", "AgentToken", "v0"));
  std::set<std::string> acceptable = {"v0"};
  const auto plan = orvidel::testing::PowerCutPlan::FromEnvironment(260, 2024);
  SCOPED_TRACE(plan.Describe());
  std::mt19937 rng(plan.seed);
  int cuts = 0, failures = 0, round = 0;
  while (cuts < plan.cuts) {
    round++;
    // Values of every size: inline, own page, several pages.
    const size_t len = rng() % 4 == 0 ? 1 + rng() % 12000 : 1 + rng() % 600;
    std::string value = "v" + std::to_string(round) + std::string(len, static_cast<char>('a' + round % 26));
    // Stop the commit at a random operation: nothing after it reaches the file.
    const int stopAt = static_cast<int>(rng() % 12);
    auto calls = std::make_shared<int>(0);
    const bool lying = rng() % 2;
    disk->hook = [=](std::string_view, int64_t) {
      Fault f;
      if (++*calls == stopAt) {
        f.fail = true;
        f.appliedAnyway = lying;
      }
      return f;
    };
    const Error err = db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("store");
      if (!b.ok()) return b.error();
      if (round % 7 == 0) (void)(*b)->Delete("SecureToken");
      if (round % 5 == 0) (void)(*b)->Put("SecureToken", std::string(32, 's'));
      return (*b)->Put("AgentToken", value);
    });
    disk->hook = nullptr;
    if (err) {
      failures++;
      acceptable.insert(value);
    } else {
      acceptable = {value};
    }
    if (err || rng() % 3 == 0) {
      cuts++;
      db.reset();
      disk->Crash(rng, true);
      db = OpenMem(disk);
      ASSERT_TRUE(db) << "round " << round;
      auto got = Get(*db, "store", "AgentToken");
      ASSERT_TRUE(got.has_value()) << "round " << round;
      ASSERT_TRUE(acceptable.count(*got)) << "round " << round << " read " << got->substr(0, 8);
      auto check = CheckDisk(*disk);
      ASSERT_TRUE(check.problems.empty()) << "round " << round << "\n" << check.Report();
      acceptable = {*got};
    }
  }
  // Most cuts fall inside a commit.
  EXPECT_GT(failures, cuts / 2);
  std::cout << plan.Describe() << ": " << round << " commits, " << failures << " failed, " << cuts
            << " cuts\n";
}
