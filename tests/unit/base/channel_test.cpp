#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using orvidel::base::Channel;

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
    ts.emplace_back([&ch, i] { ch.Send(i); });
    std::this_thread::sleep_for(20ms);  // let each sender queue up before the next
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.Receive(), i);
  for (auto& t : ts) t.join();
}
