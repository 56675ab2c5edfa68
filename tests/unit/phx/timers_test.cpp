#include "phx/timers.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace orvidel::phx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a step leaves for after the lock: here the names of the steps that ran.
struct Fired {
  std::vector<std::string> names;
};

// A queue with its owner's state and lock, and the timer task on a thread of its own.
struct Owner {
  std::mutex mu;
  TimerQueue<Fired> timers{mu};
  bool finished = false;
  std::mutex seen_mu;
  std::vector<std::string> seen;
  std::future<void> task = std::async(std::launch::async, [this] {
    timers.Run([this] { return finished; },
               [this](Fired& f) {
                 std::lock_guard lk(seen_mu);
                 seen.insert(seen.end(), f.names.begin(), f.names.end());
               });
  });

  TimerQueue<Fired>::Id Add(Clock::duration in, const std::string& name) {
    std::lock_guard lk(mu);
    return timers.Add(Clock::now() + in, [name](Fired& f) { f.names.push_back(name); });
  }
  void Finish() {
    std::lock_guard lk(mu);
    finished = true;
    timers.Wake();
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(seen_mu);
    return seen;
  }
  ~Owner() {
    Finish();
    task.wait();
  }
};

TEST(PhxTimers, StepsRunOnceInTheOrderOfTheirDeadlines) {
  Owner o;
  {
    // Armed in one step, so the task sees them all before the first falls due.
    std::lock_guard lk(o.mu);
    auto at = Clock::now() + 50ms;
    o.timers.Add(at + 20ms, [](Fired& f) { f.names.push_back("late"); });
    o.timers.Add(at, [](Fired& f) { f.names.push_back("tie 1"); });
    o.timers.Add(at, [](Fired& f) { f.names.push_back("tie 2"); });
    o.timers.Add(at - 30ms, [](Fired& f) { f.names.push_back("early"); });
  }
  o.Finish();  // armed timers still fire before the task ends
  ASSERT_EQ(o.task.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(o.Seen(), (std::vector<std::string>{"early", "tie 1", "tie 2", "late"}));
}

TEST(PhxTimers, CancelDisarmsAndClearsTheId) {
  Owner o;
  auto gone = o.Add(50ms, "gone");
  o.Add(60ms, "kept");
  {
    std::lock_guard lk(o.mu);
    o.timers.Cancel(gone);
    EXPECT_EQ(gone, 0u);
    o.timers.Cancel(gone);  // a cleared id is no timer
  }
  o.Finish();
  ASSERT_EQ(o.task.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(o.Seen(), (std::vector<std::string>{"kept"}));
}

TEST(PhxTimers, AnEarlierTimerAddedWhileTheTaskWaitsRunsFirst) {
  Owner o;
  auto far = o.Add(1h, "far");
  std::this_thread::sleep_for(20ms);  // the task now waits for the far deadline
  o.Add(0ms, "now");
  EXPECT_TRUE(orvidel::testing::Eventually([&] { return !o.Seen().empty(); }, 10s));
  EXPECT_EQ(o.Seen(), (std::vector<std::string>{"now"}));
  std::lock_guard lk(o.mu);
  EXPECT_FALSE(o.timers.Empty());
  o.timers.Cancel(far);
  EXPECT_TRUE(o.timers.Empty());
}

}  // namespace
}  // namespace orvidel::phx
