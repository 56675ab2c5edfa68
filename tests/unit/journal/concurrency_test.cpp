// The journal under writers on several tasks while subscribers come and go.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "unit/journal/recorders.h"

using journaltest::Collector;
using journaltest::Pieces;
using orvidel::journal::Journal;

TEST(JournalConcurrency, WritersBesideSubscribeAndUnsubscribe) {
  Journal j;
  auto out = std::make_shared<Pieces>();
  j.SetOutput(out);
  Collector steady;
  j.Subscribe(steady.Callback());

  // Fewer lines in all than one subscriber's queue holds: however long the steady subscriber's delivery task
  // waits for a turn on a loaded machine, none of its batches may be dropped.
  constexpr int kWriters = 4, kLines = 200;
  static_assert(kWriters * kLines < static_cast<int>(Journal::kQueueBatches));
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      Collector sub;
      int64_t id = j.Subscribe(sub.Callback());
      std::this_thread::yield();
      j.Unsubscribe(id);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i)
        EXPECT_FALSE(j.Write("w" + std::to_string(w) + " " + std::to_string(i) + "\n"));
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  churn.join();

  EXPECT_EQ(out->pieces().size(), static_cast<std::size_t>(kWriters * kLines));
  auto got = steady.WaitFor(kWriters * kLines);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kWriters * kLines));
  // Each writer's lines reach the subscriber whole and in the order that writer wrote them.
  std::vector<int> next(kWriters, 0);
  for (const auto& b : got) {
    int w = b[1] - '0';
    EXPECT_EQ(b, "w" + std::to_string(w) + " " + std::to_string(next[w]) + "\n");
    ++next[w];
  }
}
