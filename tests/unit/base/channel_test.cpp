#include "base/channel.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

using namespace std::chrono_literals;
using orvidel::base::Channel;

namespace {

// Waits until the thread has been seen blocked in a futex wait, where a condition variable waits, on two
// looks 20 ms apart (other futex waits, such as a start-up lock, are brief); at most ten seconds.
bool WaitBlocked(pid_t tid) {
  const std::set<long> futex = {
#ifdef SYS_futex
      SYS_futex,
#endif
#ifdef SYS_futex_time64
      SYS_futex_time64,
#endif
  };
  auto blocked = [&] {
    std::string call;
    try {
      call = orvidel::testing::ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    } catch (...) {
      return false;
    }
    char* end = nullptr;
    const long nr = std::strtol(call.c_str(), &end, 10);
    return end != call.c_str() && futex.count(nr) > 0;
  };
  return orvidel::testing::Eventually(
      [&] {
        if (!blocked()) return false;
        std::this_thread::sleep_for(20ms);
        return blocked();
      },
      10s);
}

}  // namespace

TEST(Channel, SendWaitsForTheReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());  // nobody took it yet
  EXPECT_EQ(ch.Receive(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, CloseReleasesWaitingSendersAndReceivers) {
  Channel<int> ch;
  std::thread s([&] { EXPECT_FALSE(ch.Send(1)); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  s.join();
  EXPECT_FALSE(ch.Receive().has_value());
  EXPECT_FALSE(ch.Send(2));  // a late sender never blocks
}

TEST(Channel, ValuesArriveInOrderOfSending) {
  Channel<int> ch;
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    std::atomic<pid_t> tid{0};
    ts.emplace_back([&ch, &tid, i] {
      tid = ::gettid();
      ch.Send(i);
    });
    // Each sender queues up before the next starts.
    if (!orvidel::testing::Eventually([&] { return tid.load() != 0; }, 10s) || !WaitBlocked(tid.load())) {
      ADD_FAILURE() << "sender " << i << " never waited";
      ch.Close();
      for (auto& t : ts) t.join();
      return;
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.Receive(), i);
  for (auto& t : ts) t.join();
}
