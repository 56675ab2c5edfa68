// The store under readers, writers and a close on several tasks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kv/db.h"
#include "store/store.h"
#include "support/kv_check.h"
#include "support/support.h"
#include "unit/store/fixture.h"

using orvidel::base::Error;
using orvidel::testing::TempDir;
using storetest::Fixture;

TEST(StoreConcurrency, ReadersBesideWriter) {
  Fixture fx;
  auto s = fx.Open();
  ASSERT_FALSE(s->SetAgentToken("t0"));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        const std::string t = s->GetAgentToken();
        // Every read sees a whole commit, and commits only move forward.
        ASSERT_EQ(t.substr(0, 1), "t");
        const int n = std::stoi(t.substr(1, t.find('-') - 1));
        ASSERT_GE(n, last);
        if (n > 0) {
          ASSERT_EQ(t, "t" + std::to_string(n) + "-" + std::string(static_cast<size_t>(n * 37 % 1500), 'x'));
        }
        last = n;
        reads++;
      }
    });
  }
  // The readers read before, between and after the commits however slow the machine is; a busy one might
  // otherwise run all the commits before a reader starts.
  auto readsGoOn = [&] {
    const int before = reads.load();
    return orvidel::testing::Eventually([&] { return reads.load() > before + 2; }, std::chrono::seconds(20));
  };
  EXPECT_TRUE(readsGoOn());
  for (int i = 1; i <= 40; i++) {
    ASSERT_FALSE(s->SetAgentToken("t" + std::to_string(i) + "-" +
                                  std::string(static_cast<size_t>(i * 37 % 1500), 'x')));
    if (i % 10 == 0) {
      EXPECT_TRUE(readsGoOn()) << "after commit " << i;
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  s->Close();
  auto check = orvidel::testing::CheckKvFile(orvidel::testing::ReadFile(fx.path));
  EXPECT_TRUE(check.problems.empty()) << check.Report();
}

TEST(StoreConcurrency, CloseWaitsForRunningTransactions) {
  // A read transaction that takes its time: Close returns only after it.
  TempDir dir;
  auto db = orvidel::kv::DB::Open(dir / "x.db", orvidel::kv::Options{});
  ASSERT_TRUE(db.ok());
  std::atomic<bool> inside{false}, finished{false};
  std::thread reader([&] {
    (void)(*db)->View([&](orvidel::kv::Tx&) -> Error {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      finished = true;
      return {};
    });
  });
  ASSERT_TRUE(orvidel::testing::Eventually([&] { return inside.load(); }, std::chrono::seconds(10)));
  ASSERT_FALSE((*db)->Close());
  EXPECT_TRUE(finished.load());
  reader.join();

  // Store operations racing Close all end, with a result or "database not open".
  Fixture fx;
  auto s = fx.Open();
  std::atomic<int> closedSeen{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 2000; i++) {
        Error err = w % 2 ? s->SetOpenVPNProcessPid(i) : s->GetOpenVPNProcessPid().error();
        if (err.message() == "database not open") {
          closedSeen++;
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s->Close();
  for (auto& t : workers) t.join();
  EXPECT_EQ(s->SetAgentToken("late").message(), "database not open");
}
