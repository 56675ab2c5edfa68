#include "phx/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/phx_recorders.h"
#include "support/support.h"
#include "unit/phx/fake_net.h"
#include "unit/phx/fixture.h"

namespace orvidel::phx {
namespace {

using namespace std::chrono_literals;
using fake::Dialer;
using fake::Events;
using fake::Fixture;
using fake::LogSink;

TEST(PhxSocket, RefusalTexts) {
  Fixture f;
  auto ch = f.socket->MakeChannel("agent:control", Json::object());
  EXPECT_EQ(f.socket->Disconnect().message(), "not connected");
  EXPECT_EQ(ch->Join().message(), "cannot join before connecting the socket");
  EXPECT_EQ(ch->Push("x", nullptr).error().message(), "cannot push before calling Join");
  EXPECT_FALSE(f.socket->IsConnectedOrConnecting());

  ASSERT_FALSE(f.socket->Connect());
  EXPECT_EQ(f.socket->Connect().message(), "connect was already called");
  ASSERT_FALSE(ch->Join());
  EXPECT_EQ(ch->Join().message(), "join already in progress");
  ASSERT_TRUE(f.log->WaitFor("joined channel 'agent:control'"));
  EXPECT_EQ(ch->Join().message(), "already joined");
  EXPECT_TRUE(f.socket->IsConnected());

  ASSERT_FALSE(f.socket->Disconnect());
  EXPECT_FALSE(f.socket->IsConnectedOrConnecting());
  auto during = ch->Push("x", nullptr);
  ASSERT_FALSE(during.ok());
  EXPECT_TRUE(during.error().message() == "cannot Send when closing connection" ||
              during.error().message() == "cannot Send when not connected or connecting")
      << during.error().message();
  ASSERT_TRUE(f.log->WaitFor("Disconnected from"));
  orvidel::testing::Eventually(
      [&] {
        return ch->Push("x", nullptr).error().message() == "cannot Send when not connected or connecting";
      },
      2s);
  EXPECT_EQ(ch->Push("x", nullptr).error().message(), "cannot Send when not connected or connecting");
  EXPECT_FALSE(f.socket->Disconnect());  // a second close is harmless
  // Refused starts and closes are logged with their text alone.
  EXPECT_EQ(f.log->Count("3 socket not connected"), 1);
  EXPECT_EQ(f.log->Count("3 socket connect was already called"), 1);
}

TEST(PhxSocket, UnansweredJoinLeavesAndRejoins) {
  SocketOptions opts;
  opts.push_timeout = 100ms;
  opts.rejoin_after = [](int64_t) { return std::chrono::milliseconds(50); };
  Fixture f(opts, [](const Message& m) -> std::vector<std::string> {
    if (m.event == "phx_join" || m.event == "phx_leave") return {};
    return fake::AnswerAll()(m);
  });
  Json params{{"agent", "Kestrovan Agent"}};
  auto ch = f.socket->MakeChannel("t", params);
  ASSERT_FALSE(f.socket->Connect());
  ASSERT_FALSE(ch->Join());
  auto link = f.dialer.WaitLink(0);
  ASSERT_TRUE(link);
  auto join = link->WaitEvent("phx_join");
  ASSERT_TRUE(join);
  auto leave = link->WaitEvent("phx_leave");
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->join_ref, std::nullopt);
  EXPECT_GT(*leave->ref, *join->ref);
  EXPECT_EQ(leave->payload, params);
  EXPECT_TRUE(f.log->WaitFor("3 channel timeout joining channel 't'"));
  auto rejoin = link->WaitEvent("phx_join");
  ASSERT_TRUE(rejoin);
  EXPECT_EQ(rejoin->join_ref, rejoin->ref);
  EXPECT_GT(*rejoin->ref, *leave->ref);
  EXPECT_TRUE(f.log->WaitFor("1 channel attempting to rejoin channel"));
}

TEST(PhxSocket, InvalidSchemeRefusesTheStart) {
  Dialer dialer;
  SocketOptions opts;
  opts.dial = dialer.Func();
  auto s = Socket::Make("ftp://h/agent?token=x", opts);
  EXPECT_EQ(s->Connect().message(), "invalid scheme for websocket transport, must be 'ws://' or 'wss://'");
  EXPECT_FALSE(s->IsConnectedOrConnecting());
  EXPECT_TRUE(dialer.Urls().empty());
}

TEST(PhxSocket, EveryDialAsksForTheAddressAnew) {
  Dialer dialer;
  auto token = std::make_shared<std::atomic<int>>(1);
  SocketOptions opts;
  opts.dial = dialer.Func();
  auto s = Socket::Make(
      [token] { return "http://127.0.0.1:9/agent?token=t" + std::to_string(token->load()); }, opts);
  ASSERT_FALSE(s->Connect());
  auto first = dialer.WaitLink(0);
  ASSERT_TRUE(first);
  *token = 2;
  first->Drop();
  ASSERT_TRUE(dialer.WaitLink(1));
  auto urls = dialer.Urls();
  ASSERT_GE(urls.size(), 2u);
  EXPECT_EQ(urls[0], "ws://127.0.0.1:9/agent/websocket?token=t1&vsn=2.0.0");
  EXPECT_EQ(urls[1], "ws://127.0.0.1:9/agent/websocket?token=t2&vsn=2.0.0");
  EXPECT_FALSE(s->Disconnect());
}

// A dial cannot be called back: one still under way when the socket is closed may succeed afterwards. Its
// connection is closed at once, never served, and no dial follows it.
TEST(PhxSocket, ADialUnderWayWhenClosedIsClosedAtOnce) {
  Fixture f;
  Events ev;
  f.socket->OnOpen([ev] { ev.Add("open"); });
  f.dialer.Hold();
  ASSERT_FALSE(f.socket->Connect());
  ASSERT_TRUE(f.dialer.WaitDials(1));
  ASSERT_FALSE(f.socket->Disconnect());
  f.dialer.Release();
  auto late = f.dialer.WaitLink(0);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->WaitClosed());
  EXPECT_TRUE(late->Written().empty());
  EXPECT_FALSE(f.dialer.WaitLink(1, 300ms));
  EXPECT_EQ(ev.Count("open"), 0);
  EXPECT_EQ(f.log->Count("Connected to"), 0);
  EXPECT_FALSE(f.socket->IsConnectedOrConnecting());
}

TEST(PhxSocket, ReplyOutcomesAndLateHandlers) {
  SocketOptions opts;
  opts.push_timeout = 300ms;
  // Pushes of "silent" get no reply, "bare" a reply without response; everything else is answered.
  Fixture f(opts, [](const Message& m) -> std::vector<std::string> {
    if (m.event == "silent") return {};
    if (m.event == "bare")
      return {EncodeMessage({m.join_ref, m.ref, m.topic, "phx_reply", Json{{"status", "ok"}}})};
    if (m.event == "fails")
      return {EncodeMessage({m.join_ref, m.ref, m.topic, "phx_reply",
                             Json{{"status", "error"}, {"response", {{"reason", "no"}}}}})};
    return fake::AnswerAll()(m);
  });
  Events ev;
  auto ch = f.socket->MakeChannel("t", Json::object());
  ASSERT_FALSE(f.socket->Connect());
  ASSERT_FALSE(ch->Join());
  ASSERT_TRUE(f.log->WaitFor("joined channel 't'"));

  auto attach = [&](const std::shared_ptr<Push>& p, const std::string& name) {
    p->Receive("ok", ev.Recorder(name + " ok"))
        .Receive("error", ev.Recorder(name + " error"))
        .Receive("timeout", ev.Recorder(name + " timeout"));
  };
  auto echo = ch->Push("echo", "hi");
  auto silent = ch->Push("silent", nullptr);
  auto bare = ch->Push("bare", nullptr);
  auto fails = ch->Push("fails", nullptr);
  ASSERT_TRUE(echo.ok() && silent.ok() && bare.ok() && fails.ok());
  // Attached after the reply may already be in: they run at once.
  std::this_thread::sleep_for(100ms);
  attach(*echo, "echo");
  attach(*silent, "silent");
  attach(*bare, "bare");
  attach(*fails, "fails");
  EXPECT_TRUE(ev.WaitCount("echo ok hi", 1));
  EXPECT_TRUE(ev.WaitCount("fails error map[reason:no]", 1));
  EXPECT_TRUE(ev.WaitCount("silent timeout <nil>", 1));
  // A late attachment for the outcome that happened runs too; one for another outcome never does.
  (*silent)->Receive("timeout", ev.Recorder("late timeout"));
  (*silent)->Receive("ok", ev.Recorder("late ok"));
  EXPECT_TRUE(ev.WaitCount("late timeout <nil>", 1));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(ev.Count("echo timeout <nil>"), 0);
  EXPECT_EQ(ev.Count("bare ok <nil>") + ev.Count("bare timeout <nil>"), 0);
  EXPECT_EQ(ev.Count("late ok <nil>"), 0);
  EXPECT_EQ(ev.Count("silent timeout <nil>"), 1);
}

TEST(PhxSocket, WriteErrorReestablishesAndRejoins) {
  SocketOptions opts;
  opts.close_wait = 100ms;
  Fixture f(opts);
  Events ev;
  f.socket->OnError([ev](const std::string& e) { ev.Add("error " + e); });
  f.socket->OnClose([ev] { ev.Add("close"); });
  auto ch = f.socket->MakeChannel("t", Json::object());
  ch->On("phx_join", ev.Recorder("join"));
  ch->On("phx_error", ev.Recorder("phx_error"));
  ASSERT_FALSE(f.socket->Connect());
  ASSERT_FALSE(ch->Join());
  ASSERT_TRUE(ev.WaitCount("join map[]", 1));

  auto first = f.dialer.WaitLink(0);
  first->FailWrites("broken pipe");
  ASSERT_TRUE(ch->Push("lost", nullptr).ok());
  ASSERT_TRUE(f.log->WaitFor("3 socket Write error: broken pipe"));
  EXPECT_TRUE(ev.WaitCount("error broken pipe", 1));
  EXPECT_TRUE(ev.WaitCount("phx_error <nil>", 1));
  EXPECT_TRUE(ev.WaitCount("close", 1));
  // The next connection is dialled at once and the errored channel joins on it.
  auto second = f.dialer.WaitLink(1);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->WaitEvent("phx_join"));
  EXPECT_TRUE(ev.WaitCount("join map[]", 2));
  EXPECT_EQ(ch->State(), ChannelState::kJoined);
  // The failed frame was dropped, not resent.
  EXPECT_FALSE(second->WaitEvent("lost", 200ms));
}

TEST(PhxSocket, UndecodableFramesAreDroppedAndBinaryFramesDropTheConnection) {
  SocketOptions opts;
  opts.close_wait = 100ms;
  Fixture f(opts);
  Events ev;
  auto ch = f.socket->MakeChannel("t", Json::object());
  ch->On("ping", ev.Recorder("ping"));
  ASSERT_FALSE(f.socket->Connect());
  ASSERT_FALSE(ch->Join());
  ASSERT_TRUE(f.log->WaitFor("joined channel"));
  auto link = f.dialer.WaitLink(0);
  link->Send(R"([1,"2","t","ping",null])");
  link->Send(R"(["","","t","ping","after"])");
  ASSERT_TRUE(ev.WaitCount("ping after", 1));
  EXPECT_EQ(f.log->Count("3 socket could not decode data to Message: "), 1);
  EXPECT_TRUE(f.socket->IsConnected());

  link->Send("\x01\x02", true);
  ASSERT_TRUE(f.log->WaitFor("3 socket Read error: Got unsupported websocket message type2"));
  EXPECT_TRUE(f.dialer.WaitLink(1));
}

TEST(PhxSocket, FullQueueMakesThePusherWaitAndCloseRefusesIt) {
  SocketOptions opts;
  opts.send_queue_limit = 2;
  opts.reconnect_after = [](int64_t) { return std::chrono::milliseconds(3600000); };
  Fixture f(opts);
  f.dialer.FailNext(1000);
  auto ch = f.socket->MakeChannel("t", Json::object());
  ASSERT_FALSE(f.socket->Connect());
  ASSERT_TRUE(f.dialer.WaitDials(1));
  ASSERT_FALSE(ch->Join());                       // first frame in the queue
  ASSERT_TRUE(ch->Push("second", nullptr).ok());  // the queue is full now
  std::atomic<bool> done{false};
  std::string refusal;
  std::thread pusher([&] {
    auto r = ch->Push("third", nullptr);
    refusal = r.ok() ? "accepted" : r.error().message();
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done);
  ASSERT_FALSE(f.socket->Disconnect());
  pusher.join();
  // Woken while closing or once closed (the connection task may finish first).
  EXPECT_TRUE(refusal == "cannot Send when closing connection" ||
              refusal == "cannot Send when not connected or connecting")
      << refusal;
}

// A connection is dialled again at once after its loss only when the server served it: answered a join on
// it "ok", or a heartbeat. One dropped before that waits the back-off of a failed dial (an hour here, so
// that the two cannot be mistaken for each other).
TEST(PhxReconnect, OnlyAConnectionTheServerServedIsDialledAgainAtOnce) {
  struct Case {
    std::string name;
    bool join;          // the channel joins
    std::string reply;  // the server's answer to the join: "ok", "error" or none
    bool served;
  } cases[] = {
      {"join answered ok", true, "ok", true},
      {"heartbeat answered", false, "", true},
      {"join refused", true, "error", false},
      {"join unanswered", true, "", false},
  };
  for (const auto& c : cases) {
    SocketOptions opts;
    // No heartbeat is answered before the drop unless the case is about one.
    opts.heartbeat_interval = c.join ? std::chrono::milliseconds(3600000) : 50ms;
    opts.reconnect_after = [](int64_t) { return std::chrono::milliseconds(3600000); };
    std::string reply = c.reply;
    Fixture f(opts, [reply](const Message& m) -> std::vector<std::string> {
      if (m.event != "phx_join") return fake::AnswerAll()(m);
      if (reply.empty()) return {};
      return {EncodeMessage(
          {m.join_ref, m.ref, m.topic, "phx_reply", Json{{"status", reply}, {"response", Json::object()}}})};
    });
    auto ch = f.socket->MakeChannel("t", Json::object());
    ASSERT_FALSE(f.socket->Connect());
    if (c.join) {
      ASSERT_FALSE(ch->Join());
    }
    auto link = f.dialer.WaitLink(0);
    ASSERT_TRUE(link);
    if (c.join) {
      ASSERT_TRUE(link->WaitEvent("phx_join")) << c.name;
      const std::string outcome = c.reply == "ok"      ? "joined channel 't'"
                                  : c.reply == "error" ? "error joining channel 't'"
                                                       : "";
      if (!outcome.empty()) {
        ASSERT_TRUE(f.log->WaitFor(outcome)) << c.name;
      }
    } else {
      // A second heartbeat goes out only once the first was answered.
      ASSERT_TRUE(link->WaitEvent("heartbeat"));
      ASSERT_TRUE(link->WaitEvent("heartbeat"));
    }
    link->Drop();
    ASSERT_TRUE(f.log->WaitFor("Disconnected from")) << c.name;
    EXPECT_EQ(f.dialer.WaitLink(1, c.served ? 10s : 300ms) != nullptr, c.served) << c.name;
  }
}

// What escapes a step of the client as an exception (here a system call that finds no descriptor) is a
// failure of that step, handled as the step's failure: the process goes on and so does the socket.
TEST(PhxSocket, AnExceptionInADialAReadAWriteOrAHandlerIsAFailureOfThatStep) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, const std::shared_ptr<Channel>&)> provoke;
    std::string line;  // what the client logs
  } cases[] = {
      {"dial", [](Fixture& f, const std::shared_ptr<Channel>&) { f.dialer.ThrowNext(1); },
       "3 socket Connection error: eventfd_select_interrupter: Too many open files"},
      {"read", [](Fixture& f, const std::shared_ptr<Channel>&) { f.dialer.WaitLink(0)->ThrowOnRead(); },
       "3 socket Read error: read: Too many open files"},
      {"write",
       [](Fixture& f, const std::shared_ptr<Channel>& ch) {
         f.dialer.WaitLink(0)->ThrowOnWrite();
         ASSERT_TRUE(ch->Push("lost", nullptr).ok());
       },
       "3 socket Write error: write: Too many open files"},
      {"handler",
       [](Fixture& f, const std::shared_ptr<Channel>&) {
         f.dialer.WaitLink(0)->Send(Message{std::nullopt, std::nullopt, "t", "throws", "first"});
       },
       "3 channel Error in the handler of 'throws': boom"},
  };
  for (const auto& c : cases) {
    SocketOptions opts;
    opts.close_wait = 50ms;
    opts.reconnect_after = [](int64_t) { return std::chrono::milliseconds(20); };
    Fixture f(opts);
    Events ev;
    auto ch = f.socket->MakeChannel("t", Json::object());
    ch->On("phx_join", ev.Recorder("join"));
    ch->On("throws", [ev](const Json& p) {
      ev.Add("throws " + FormatValue(p));
      if (p == "first") throw std::runtime_error("boom");
    });
    if (c.name == "dial") c.provoke(f, ch);
    ASSERT_FALSE(f.socket->Connect());
    ASSERT_FALSE(ch->Join());
    if (c.name != "dial") {
      ASSERT_TRUE(ev.WaitCount("join map[]", 1)) << c.name;
      c.provoke(f, ch);
    }
    EXPECT_TRUE(f.log->WaitFor(c.line)) << c.name;
    if (c.name == "handler") {
      // The binding's next message is delivered, on the same connection.
      f.dialer.WaitLink(0)->Send(Message{std::nullopt, std::nullopt, "t", "throws", "second"});
      EXPECT_TRUE(ev.WaitCount("throws second", 1));
      EXPECT_TRUE(f.socket->IsConnected());
      EXPECT_FALSE(f.dialer.WaitLink(1, 100ms));
    } else {
      // A connection is made again, and the channel joins on it.
      EXPECT_TRUE(f.dialer.WaitLink(c.name == "dial" ? 0 : 1)) << c.name;
      EXPECT_TRUE(ev.WaitCount("join map[]", c.name == "dial" ? 1 : 2)) << c.name;
    }
  }
}

// A server that sends events faster than their handler takes them costs one task for the binding, not one
// per event: while the handler runs, only the newest `event_backlog` events wait, and they are handled in
// the order they came once it returns.
TEST(PhxDelivery, AFloodOfEventsWaitsForTheBusyHandlerInOneTask) {
  for (std::size_t backlog : {std::size_t(1), std::size_t(64)}) {
    SocketOptions opts;
    opts.event_backlog = backlog;
    Fixture f(opts);
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto seen = std::make_shared<std::vector<int>>();
    auto mu = std::make_shared<std::mutex>();
    Events ev;
    auto ch = f.socket->MakeChannel("t", Json::object());
    ch->On("flood", [=](const Json& p) {
      {
        std::lock_guard lk(*mu);
        seen->push_back(p.get<int>());
      }
      ev.Add("flood");
      released.wait();
    });
    ch->On("done", ev.Recorder("done"));
    ASSERT_FALSE(f.socket->Connect());
    ASSERT_FALSE(ch->Join());
    ASSERT_TRUE(f.log->WaitFor("joined channel 't'"));
    auto link = f.dialer.WaitLink(0);
    link->Send(Message{std::nullopt, std::nullopt, "t", "flood", 0});
    ASSERT_TRUE(ev.WaitCount("flood", 1));
    const int before = orvidel::testing::ThreadCount();
    constexpr int kEvents = 1000;
    for (int i = 1; i < kEvents; ++i) link->Send(Message{std::nullopt, std::nullopt, "t", "flood", i});
    // Read after every flood event: the reader has dealt with them all.
    link->Send(Message{std::nullopt, std::nullopt, "t", "done", nullptr});
    ASSERT_TRUE(ev.WaitCount("done <nil>", 1));
    EXPECT_LE(orvidel::testing::ThreadCount(), before + 4) << "backlog " << backlog;
    release->set_value();
    ASSERT_TRUE(ev.WaitCount("flood", static_cast<int>(backlog) + 1));
    // One more once the last of them runs: any other delivery would come before it.
    link->Send(Message{std::nullopt, std::nullopt, "t", "flood", kEvents});
    ASSERT_TRUE(ev.WaitCount("flood", static_cast<int>(backlog) + 2));
    std::vector<int> want = {0};
    for (int i = kEvents - static_cast<int>(backlog); i <= kEvents; ++i) want.push_back(i);
    std::lock_guard lk(*mu);
    EXPECT_EQ(*seen, want) << "backlog " << backlog;
  }
}

}  // namespace
}  // namespace orvidel::phx
