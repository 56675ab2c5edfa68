#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kv_util.h"

using namespace kvtest;
using orvidel::testing::MemDisk;

// Readers walk a tree of many pages while a writer rewrites every key in each commit: each reader sees
// one commit whole, however the writer reuses the pages that older readers no longer need.
TEST(KvConcurrency, ReadersSeeWholeCommits) {
  auto disk = std::make_shared<MemDisk>();
  auto db = OpenMem(disk);
  constexpr int kKeys = 400;
  auto writeVersion = [&](int v) {
    return db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      for (int k = 0; k < kKeys; k++) {
        // Sizes change with the version, so pages split and overflow differently each time.
        const size_t len = static_cast<size_t>(8 + (k * 31 + v * 17) % 200);
        if (auto e = (*b)->Put("key" + std::to_string(k), std::to_string(v) + std::string(len, '.')))
          return e;
      }
      return {};
    });
  };
  ASSERT_FALSE(writeVersion(0));
  std::atomic<bool> done{false};
  std::atomic<int> views{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        int seen = -1;
        Error err = db->View([&](Tx& tx) -> Error {
          auto b = tx.Child("b");
          if (!b.ok()) return b.error();
          int count = 0;
          Error e = (*b)->ForEach([&](std::string_view, const std::string_view* v) -> Error {
            const int ver = std::stoi(std::string(v->substr(0, v->find('.'))));
            if (seen == -1) seen = ver;
            if (ver != seen) return Error("mixed commits");
            count++;
            return {};
          });
          if (!e && count != kKeys) return Error("wrong count");
          return e;
        });
        ASSERT_FALSE(err) << err.message();
        ASSERT_GE(seen, last);
        last = seen;
        views++;
      }
    });
  }
  for (int v = 1; v <= 60; v++) ASSERT_FALSE(writeVersion(v));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(views.load(), 0);
  auto check = CheckDisk(*disk);
  EXPECT_TRUE(check.problems.empty()) << check.Report();
}
