/*
 * Tests the journal, which passes each write to an output exactly as given and hands subscribers
 * whole batches. A batch is text up to a line end, or up to an empty write, delivered by a
 * separate delivery task for each subscriber with a bounded queue. Batches are shared pointers, so
 * every subscriber sees the same string. A subscriber that blocks or throws affects only itself,
 * and an output error is returned from Write only after the batch is handed over. Further tests
 * cover IsStdout, logger lines that stay whole on a slow pipe, and delivery tasks that cannot
 * start at first.
 */
#include "journal/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/spawn.h"
#include "support/support.h"
#include "unit/journal/recorders.h"

using namespace std::chrono_literals;
using orvidel::base::Error;
using orvidel::journal::Batch;
using orvidel::journal::Journal;

using journaltest::Collector;
using journaltest::Pieces;

TEST(Journal, OutputSeesPiecesSubscribersSeeWholeBatches) {
  // A trailing piece without a newline, like "3", stays pending and is never delivered. An empty
  // write closes the pending text, or yields an empty batch when nothing is pending.
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> batches;
  } cases[] = {
      {"line in two pieces", {"abc", "def\n"}, {"abcdef\n"}},
      {"two lines, in order", {"a\n", "b\n"}, {"a\n", "b\n"}},
      {"empty write completes the batch", {"x", ""}, {"x"}},
      {"empty write with nothing pending", {""}, {""}},
      {"several lines in one write", {"1\n2\n", "3"}, {"1\n2\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    auto out = std::make_shared<Pieces>();
    j.SetOutput(out);
    Collector sub;
    j.Subscribe(sub.Callback());
    for (const auto& w : c.writes) EXPECT_FALSE(j.Write(w));
    EXPECT_EQ(out->pieces(), c.writes);
    EXPECT_EQ(sub.WaitFor(c.batches.size()), c.batches);
    // The pause gives delivery time to hand over anything extra before the count is checked again.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sub.Now().size(), c.batches.size());  // pending text is never handed over early
  }
}

TEST(Journal, TextWithoutSubscribersIsNotKeptForLaterOnes) {
  Journal j;
  j.SetOutput(std::make_shared<Pieces>());
  EXPECT_FALSE(j.Write("a\n"));
  EXPECT_FALSE(j.Write("partial"));
  // This completes a line while there are no subscribers, and the line is discarded rather than
  // kept for one that subscribes later.
  EXPECT_FALSE(j.Write("\n"));
  Collector sub;
  j.Subscribe(sub.Callback());
  EXPECT_FALSE(j.Write("b\n"));
  EXPECT_EQ(sub.WaitFor(1), std::vector<std::string>{"b\n"});
}

TEST(Journal, AllSubscribersShareOneCopy) {
  Journal j;
  j.SetOutput(std::make_shared<Pieces>());
  std::promise<const std::string*> first, second;
  // Each callback records the address of the string its Batch points to. Equal addresses mean both
  // subscribers received one shared copy.
  j.Subscribe([&](const Batch& b) { first.set_value(b.get()); });
  j.Subscribe([&](const Batch& b) { second.set_value(b.get()); });
  EXPECT_FALSE(j.Write("once\n"));
  auto f = first.get_future(), s = second.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(s.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), s.get());
}

TEST(Journal, IdsGrowAndAreNeverReused) {
  Journal j;
  // Ids start at 0 and count up by one with each Subscribe.
  EXPECT_EQ(j.Subscribe([](const Batch&) {}), 0);
  EXPECT_EQ(j.Subscribe([](const Batch&) {}), 1);
  EXPECT_EQ(j.Subscribe([](const Batch&) {}), 2);
  j.Unsubscribe(1);
  j.Unsubscribe(1);   // gone already: nothing happens
  j.Unsubscribe(42);  // never handed out
  EXPECT_EQ(j.Subscribe([](const Batch&) {}), 3);
}

TEST(Journal, UnsubscribedCallbackGetsNoLaterBatches) {
  Journal j;
  j.SetOutput(std::make_shared<Pieces>());
  Collector gone, stays;
  int64_t id = j.Subscribe(gone.Callback());
  j.Subscribe(stays.Callback());
  EXPECT_FALSE(j.Write("before\n"));
  // Waiting for the first batch makes sure "before" was delivered ahead of the Unsubscribe. The
  // later pause gives a wrong delivery of "after" time to show.
  EXPECT_EQ(gone.WaitFor(1).size(), 1u);
  j.Unsubscribe(id);
  EXPECT_FALSE(j.Write("after\n"));
  EXPECT_EQ(stays.WaitFor(2), (std::vector<std::string>{"before\n", "after\n"}));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gone.Now(), std::vector<std::string>{"before\n"});
}

TEST(Journal, FailedOutputWriteIsReturnedAfterTheHandOver) {
  Journal j;
  auto out = std::make_shared<Pieces>();
  out->Fail(Error("write /var/log/x: no space left on device"));
  j.SetOutput(out);
  Collector sub;
  j.Subscribe(sub.Callback());
  // The output fails, yet the subscriber still receives the batch, and Write returns the output's
  // error unchanged.
  EXPECT_EQ(j.Write("lost?\n").message(), "write /var/log/x: no space left on device");
  EXPECT_EQ(sub.WaitFor(1), std::vector<std::string>{"lost?\n"});
}

// A subscriber that never returns must not hold up the writers or the other subscribers; what it cannot
// take is dropped, and what it does get arrives in order.
TEST(Journal, SubscriberThatBlocksNeverSlowsWrite) {
  Journal j;
  j.SetOutput(std::make_shared<Pieces>());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Collector blocked, other;
  j.Subscribe([blocked_cb = blocked.Callback(), released](const Batch& b) {
    blocked_cb(b);
    released.wait();
  });
  j.Subscribe(other.Callback());

  // Writing three times the queue's capacity makes the blocked subscriber's queue overflow for
  // certain.
  const int kLines = static_cast<int>(Journal::kQueueBatches) * 3;
  // The writer lets the healthy subscriber catch up now and then, so that only the blocked one can
  // overflow however slow the machine is.
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_FALSE(j.Write(std::to_string(i) + "\n"));
      // Every 256 lines, the writer waits until the healthy subscriber holds everything written so
      // far.
      if ((i + 1) % 256 == 0) other.WaitFor(static_cast<std::size_t>(i) + 1);
    }
  });
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready) << "Write waited for a blocked subscriber";
  EXPECT_EQ(other.WaitFor(kLines).size(), static_cast<std::size_t>(kLines));

  release.set_value();
  // Once the queue has drained, a new line gets through again.
  std::vector<std::string> got;
  // After release, the blocked task drains its queue. The loop keeps writing "last" every 10 ms,
  // up to 2000 times, until one copy arrives.
  for (int i = 0; i < 2000; ++i) {
    EXPECT_FALSE(j.Write("last\n"));
    std::this_thread::sleep_for(10ms);
    got = blocked.Now();
    if (!got.empty() && got.back() == "last\n") break;
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "last\n");
  std::size_t numbered = 0;
  int prev = -1;
  for (const auto& b : got) {
    if (b == "last\n") continue;
    ++numbered;
    int n = std::stoi(b);
    EXPECT_GT(n, prev) << "batches out of order";
    prev = n;
  }
  EXPECT_LT(numbered, static_cast<std::size_t>(kLines));  // the overflow was dropped
  // The bound is the queue's capacity plus the one batch that was already inside the callback when
  // it blocked.
  EXPECT_LE(numbered, Journal::kQueueBatches + 1);
}

TEST(Journal, IsStdoutOnlyForTheStdoutWriterItself) {
  Journal j;
  EXPECT_TRUE(j.IsStdout());
  orvidel::testing::TempDir dir;
  int fd = ::open((dir / "orvidel.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  j.SetOutput(std::make_shared<orvidel::base::FdWriter>(fd));
  EXPECT_FALSE(j.IsStdout());
  EXPECT_FALSE(j.Write("to the file\n"));
  EXPECT_EQ(orvidel::testing::ReadFile(dir / "orvidel.log"), "to the file\n");
  // IsStdout checks for the writer that Journal::Stdout returns, not for descriptor 1.
  j.SetOutput(std::make_shared<orvidel::base::FdWriter>(1));  // the same descriptor, another writer
  EXPECT_FALSE(j.IsStdout());
  j.SetOutput(Journal::Stdout());
  EXPECT_TRUE(j.IsStdout());
  ::close(fd);
}

// Two threads log lines longer than a pipe takes at once into a journal whose output is a pipe with a slow
// reader: every line still arrives whole, because the program logger writes one line at a time.
TEST(Journal, LoggerLinesLongerThanThePipeNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Journal j;
  j.SetOutput(std::make_shared<orvidel::base::FdWriter>(fds[1]));
  const orvidel::base::Logger logger(j);
  constexpr int kLines = 4;
  constexpr std::size_t kLength = 300 * 1024;

  std::string read;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return;
      read.append(buf, static_cast<std::size_t>(n));
      // The slow reader keeps the pipe full, so each large write must wait partway through.
      std::this_thread::sleep_for(50us);  // slower than the writers
    }
  });
  std::vector<std::thread> writers;
  for (char c : {'a', 'b'}) {
    writers.emplace_back([c, logger] {
      for (int i = 0; i < kLines; ++i) logger.Print(std::string(kLength, c));
    });
  }
  for (auto& t : writers) t.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::size_t lines = 0;
  for (std::size_t at = 0; at < read.size(); ++lines) {
    const std::size_t end = read.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(read.data() + at, end - at);
    // "2006/01/02 15:04:05 " and the message, of one writer only.
    ASSERT_EQ(line.size(), 20 + kLength);
    // The first message character identifies the writer, and the rest of the line must repeat it.
    const char c = line[20];
    EXPECT_EQ(line.find_first_not_of(c, 20), std::string_view::npos) << "line " << lines << " mixes writers";
    at = end + 1;
  }
  EXPECT_EQ(lines, 2u * kLines);
}

TEST(Journal, ASubscriberThatThrowsDropsThatBatchAndGetsTheNext) {
  Journal j;
  j.SetOutput(std::make_shared<Pieces>());
  Collector sub;
  auto collect = sub.Callback();
  j.Subscribe([collect](const Batch& b) {
    // Only this batch is lost: the throw does not stop delivery of the batch that follows.
    if (*b == "bad\n") throw std::runtime_error("cannot take this one");
    collect(b);
  });
  EXPECT_FALSE(j.Write("a\n"));
  EXPECT_FALSE(j.Write("bad\n"));
  EXPECT_FALSE(j.Write("b\n"));
  EXPECT_EQ(sub.WaitFor(2), (std::vector<std::string>{"a\n", "b\n"}));
}

TEST(Journal, ADeliveryTaskThatCannotStartYetKeepsTheBatchesForWhenItCan) {
  Journal j;
  j.SetOutput(std::make_shared<Pieces>());
  Collector sub;
  std::atomic<int> refused{0};
  // The hook refuses the first two starts of the "journal delivery" task with EAGAIN. Subscribe
  // uses one refusal and the first Write uses the other, so the task starts on the second Write.
  orvidel::base::SetTaskStartFaultForTesting([&](std::string_view name) {
    if (name != "journal delivery" || refused >= 2) return 0;
    ++refused;
    return EAGAIN;
  });
  j.Subscribe(sub.Callback());   // no thread to be had: nothing is lost and nothing fails
  EXPECT_FALSE(j.Write("a\n"));  // still none
  EXPECT_EQ(refused, 2);
  EXPECT_FALSE(j.Write("b\n"));  // now the task starts, with both batches waiting for it
  orvidel::base::SetTaskStartFaultForTesting(nullptr);
  EXPECT_EQ(sub.WaitFor(2), (std::vector<std::string>{"a\n", "b\n"}));
}
