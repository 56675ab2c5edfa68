// The channel client's tasks against handlers that block and against a close that races with events and
// pushes from several tasks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "phx/mailbox.h"
#include "phx/socket.h"
#include "support/phx_recorders.h"
#include "support/support.h"
#include "unit/phx/fake_net.h"
#include "unit/phx/fixture.h"

namespace orvidel::phx {
namespace {

using namespace std::chrono_literals;
using fake::Fixture;

// A handler that never returns leaves the client alone: heartbeats still go out and get answered, and
// the connection stays up.
TEST(PhxConcurrency, BlockingHandlerDoesNotStopHeartbeats) {
  SocketOptions opts;
  // Long enough that a heavily loaded machine under ThreadSanitizer answers every heartbeat before the next
  // is due (an answer that comes later counts as a dead connection, by design).
  opts.heartbeat_interval = 600ms;
  Fixture f(opts);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto ch = f.socket->MakeChannel("t", Json::object());
  ch->On("block", [released](const Json&) { released.wait(); });
  ASSERT_FALSE(f.socket->Connect());
  ASSERT_FALSE(ch->Join());
  auto link = f.dialer.WaitLink(0);
  ASSERT_TRUE(link);
  link->Send(Message{std::nullopt, std::nullopt, "t", "block", nullptr});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(link->WaitEvent("heartbeat")) << i;
  EXPECT_TRUE(f.socket->IsConnected());
  EXPECT_FALSE(f.dialer.WaitLink(1, 100ms));
  release->set_value();
}

// Close, incoming events, pushes from other tasks and pushes from inside handlers all at once: nothing
// crashes, every accepted push ends exactly once, and nothing is accepted after the close.
TEST(PhxConcurrency, CloseRacesWithEventsAndPushes) {
  for (int round = 0; round < 5; ++round) {
    SocketOptions opts;
    opts.push_timeout = 200ms;
    opts.close_wait = 50ms;
    opts.heartbeat_interval = 20ms;
    auto f = std::make_unique<Fixture>(opts);
    auto accepted = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto ch = f->socket->MakeChannel("t", Json::object());
    auto push = [ch, accepted, ended](const std::string& event) {
      auto p = ch->Push(event, nullptr);
      if (!p.ok()) return;
      ++*accepted;
      for (const char* s : {"ok", "error", "timeout"}) (*p)->Receive(s, [ended](const Json&) { ++*ended; });
    };
    ch->On("tick", [push](const Json&) { push("from_handler"); });
    ASSERT_FALSE(f->socket->Connect());
    ASSERT_FALSE(ch->Join());
    auto link = f->dialer.WaitLink(0);
    ASSERT_TRUE(link);
    std::atomic<bool> stop{false};
    std::thread server([&] {
      for (int i = 0; !stop && i < 2000; ++i) link->Send(Message{std::nullopt, std::nullopt, "t", "tick", i});
    });
    std::vector<std::thread> pushers;
    for (int t = 0; t < 3; ++t)
      pushers.emplace_back([&, push] {
        for (int i = 0; !stop && i < 300; ++i) push("from_thread");
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    auto before = std::chrono::steady_clock::now();
    ASSERT_FALSE(f->socket->Disconnect());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    std::this_thread::sleep_for(20ms);
    stop = true;
    server.join();
    for (auto& t : pushers) t.join();
    EXPECT_FALSE(ch->Push("after", nullptr).ok());
    // Handlers of ticks already under way may still push; they are refused, so the count settles.
    orvidel::testing::Eventually([&] { return ended->load() == accepted->load(); }, 10s);
    EXPECT_EQ(ended->load(), accepted->load()) << "round " << round;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ended->load(), accepted->load()) << "round " << round;
    f.reset();
  }
}

// Many tasks post to one binding's mailbox at once: its handler runs for one payload at a time, each poster's
// payloads come in the order it posted them (some pushed out while the handler was busy), and the payload
// posted last is always handled, last.
TEST(PhxConcurrency, ManyPostersToOneMailboxRunItsHandlerOneAtATime) {
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<int, int>> order;  // poster, sequence
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::promise<void> last;
  };
  auto seen = std::make_shared<Seen>();
  auto box = std::make_shared<Mailbox>(
      [seen](const Json& p) {
        int now = ++seen->inside;
        seen->most = std::max(seen->most.load(), now);
        {
          std::lock_guard lk(seen->mu);
          seen->order.emplace_back(p[0].get<int>(), p[1].get<int>());
        }
        if (p[0].get<int>() < 0) seen->last.set_value();
        --seen->inside;
      },
      4, nullptr);
  std::vector<std::thread> posters;
  for (int t = 0; t < 6; ++t)
    posters.emplace_back([box, t] {
      for (int i = 0; i < 400; ++i) box->Post(Json::array({t, i}));
    });
  for (auto& t : posters) t.join();
  box->Post(Json::array({-1, 0}));
  ASSERT_EQ(seen->last.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(seen->most.load(), 1);
  std::lock_guard lk(seen->mu);
  ASSERT_FALSE(seen->order.empty());
  EXPECT_EQ(seen->order.back(), std::make_pair(-1, 0));
  std::map<int, int> previous;
  for (const auto& [poster, seq] : seen->order) {
    if (previous.count(poster)) {
      EXPECT_GT(seq, previous[poster]) << "poster " << poster;
    }
    previous[poster] = seq;
  }
}

}  // namespace
}  // namespace orvidel::phx
