// The channel client over the real WebSocket client against the test Phoenix server on loopback, with
// schedules shrunk by a faster clock where the test is about a schedule.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/clock.h"
#include "phx/socket.h"
#include "support/phx_recorders.h"
#include "support/phx_server.h"
#include "support/support.h"

namespace orvidel::phx {
namespace {

using namespace std::chrono_literals;
using fake::Events;
using fake::LogSink;
using testing::PhxClock;
using testing::PhxReply;
using testing::PhxScript;
using testing::PhxServer;

constexpr const char* kTopic = "agent:control";

double Ms(PhxClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A socket with one channel on the test server, its log and its handlers' events.
struct Peer {
  PhxServer server;
  std::shared_ptr<LogSink> log = std::make_shared<LogSink>();
  Events ev;
  std::shared_ptr<Socket> socket;
  std::shared_ptr<Channel> channel;

  explicit Peer(SocketOptions opts = {}, const PhxScript& script = {}, const std::string& token = "a.b.c") {
    server.SetScript(script);
    opts.logger = log;
    socket = Socket::Make(server.Address("/agent?token=" + token), opts);
    channel = socket->MakeChannel(kTopic, Json{{"agent", "Kestrovan Agent"}, {"status", "Running"}});
    for (const char* e : {"phx_join", "phx_error", "phx_close", "ev"}) channel->On(e, ev.Recorder(e));
  }
  // Ends the socket's tasks; one that a test never connected has none, and refusing says only that.
  ~Peer() { (void)socket->Disconnect(); }

  void ConnectAndJoin() {
    ASSERT_FALSE(socket->Connect());
    ASSERT_FALSE(channel->Join());
  }
  // The connection's frame times of one event.
  std::vector<PhxClock::time_point> Times(int conn, const std::string& event) {
    std::vector<PhxClock::time_point> out;
    for (const auto& f : server.WaitConnection(conn)->Frames())
      if (f.decoded && f.event == event) out.push_back(f.at);
    return out;
  }
};

// Each gap is at least 90 % of its scheduled delay and well below the next step of the schedule.
void ExpectGaps(const std::vector<PhxClock::time_point>& at, const std::vector<double>& want_ms) {
  ASSERT_GE(at.size(), want_ms.size() + 1);
  for (std::size_t i = 0; i < want_ms.size(); ++i) {
    double gap = Ms(at[i + 1] - at[i]);
    EXPECT_GE(gap, want_ms[i] * 0.9) << "gap " << i;
    EXPECT_LT(gap, want_ms[i] * 1.5 + 150) << "gap " << i;
  }
}

TEST(PhxWire, HandshakeJoinPushAndHeartbeatFrames) {
  SocketOptions opts;
  opts.heartbeat_interval = 300ms;
  PhxScript script;
  script.join_response = {{"id", 7}};
  Peer p(opts, script, "t.o.k");
  p.ConnectAndJoin();
  auto c = p.server.WaitConnection(0);
  ASSERT_TRUE(c);
  auto req = c->Request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/agent/websocket?token=t.o.k&vsn=2.0.0");
  EXPECT_EQ(req->headers.count("sec-websocket-protocol"), 0u);
  EXPECT_EQ(req->headers.count("sec-websocket-extensions"), 0u);

  auto join = c->WaitEvent("phx_join");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->topic, kTopic);
  ASSERT_TRUE(join->ref.is_string());
  EXPECT_EQ(join->join_ref, join->ref);
  EXPECT_EQ(join->payload, (Json{{"agent", "Kestrovan Agent"}, {"status", "Running"}}));
  ASSERT_TRUE(p.ev.WaitCount("phx_join map[id:7]", 1));
  EXPECT_TRUE(
      p.log->WaitFor("1 channel joined channel 'agent:control' joinRef:" + join->ref.get<std::string>()));

  ASSERT_TRUE(p.channel->Push("update_status", "Running").ok());
  auto push = c->WaitEvent("update_status");
  ASSERT_TRUE(push);
  EXPECT_EQ(push->data, "[" + join->ref.dump() + "," + push->ref.dump() +
                            R"(,"agent:control","update_status","Running"])");
  auto hb = c->WaitEvent("heartbeat");
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->data, R"(["",)" + hb->ref.dump() + R"(,"phoenix","heartbeat",null])");
  // Refs rise over the socket's life.
  EXPECT_LT(std::stoull(join->ref.get<std::string>()), std::stoull(push->ref.get<std::string>()));
  EXPECT_LT(std::stoull(push->ref.get<std::string>()), std::stoull(hb->ref.get<std::string>()));
  EXPECT_TRUE(p.log->WaitFor("1 socket connecting to ws://127.0.0.1:"));
  EXPECT_TRUE(p.log->WaitFor("1 socket Connected to ws://127.0.0.1:"));
}

TEST(PhxPush, TimesOutOnceAndIgnoresALateReply) {
  SocketOptions opts;
  opts.push_timeout = 300ms;
  PhxScript script;
  script.pushes["slow"] = {PhxReply::kNone, nullptr};
  Peer p(opts, script);
  p.ConnectAndJoin();
  ASSERT_TRUE(p.ev.WaitCount("phx_join map[]", 1));
  auto push = p.channel->Push("slow", nullptr);
  ASSERT_TRUE(push.ok());
  for (const char* s : {"ok", "error", "timeout"}) (*push)->Receive(s, p.ev.Recorder(s));
  ASSERT_TRUE(p.ev.WaitCount("timeout <nil>", 1));
  auto c = p.server.WaitConnection(0);
  auto frame = c->WaitEvent("slow");
  ASSERT_TRUE(frame);
  c->Send(frame->join_ref, frame->ref, kTopic, "phx_reply", {{"status", "ok"}, {"response", "late"}});
  c->Push(kTopic, "ev", "after");  // delivered after the late reply was read
  ASSERT_TRUE(p.ev.WaitCount("ev after", 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.ev.Count("ok late"), 0);
  EXPECT_EQ(p.ev.Count("timeout <nil>"), 1);
}

// The real default: a push without reply times out after 10 s.
TEST(PhxPush, DefaultTimeoutIsTenSeconds) {
  PhxScript script;
  script.pushes["slow"] = {PhxReply::kNone, nullptr};
  Peer p({}, script);
  p.ConnectAndJoin();
  ASSERT_TRUE(p.ev.WaitCount("phx_join map[]", 1));
  auto start = PhxClock::now();
  auto push = p.channel->Push("slow", nullptr);
  ASSERT_TRUE(push.ok());
  (*push)->Receive("timeout", p.ev.Recorder("timeout"));
  ASSERT_TRUE(p.ev.WaitCount("timeout <nil>", 1, 20s));
  double took = Ms(PhxClock::now() - start);
  EXPECT_GE(took, 9900);
  EXPECT_LT(took, 13000);
}

TEST(PhxRejoin, RefusedJoinIsRetriedOnItsSchedule) {
  SocketOptions opts;
  opts.clock = std::make_shared<base::TestClock>(10.0);
  PhxScript script;
  script.join = PhxReply::kError;
  script.join_response = {{"reason", "nope"}};
  Peer p(opts, script);
  p.ConnectAndJoin();
  auto c = p.server.WaitConnection(0);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(c->WaitEvent("phx_join", 5s)) << i;
  ExpectGaps(p.Times(0, "phx_join"), {100, 200, 500, 1000, 1000});
  std::set<std::string> refs;
  for (const auto& f : c->Frames())
    if (f.event == "phx_join") refs.insert(f.ref.get<std::string>());
  EXPECT_GE(refs.size(), 6u);  // every rejoin under a new join ref
  EXPECT_TRUE(p.log->WaitFor("3 channel error joining channel 'agent:control': map[reason:nope]"));
  EXPECT_TRUE(p.log->WaitFor("1 channel attempting to rejoin channel"));
  EXPECT_EQ(p.ev.Count("phx_join map[reason:nope]"), 0);
}

TEST(PhxReconnect, FailedDialsFollowTheSchedule) {
  SocketOptions opts;
  opts.clock = std::make_shared<base::TestClock>(50.0);
  opts.connect_timeout = 500s;  // 10 s of real time at this speed
  PhxScript script;
  script.upgrade = PhxScript::Upgrade::kRefuse;
  Peer p(opts, script);
  p.ConnectAndJoin();
  ASSERT_TRUE(p.server.WaitConnection(7, 10s));
  // 100 ms, 1 s, 5 s, 10 s, 30 s, 60 s, 60 s at 50 times the speed.
  ExpectGaps(p.server.AcceptTimes(), {2, 20, 100, 200, 600, 1200, 1200});
  EXPECT_TRUE(p.log->WaitFor("3 socket Connection error: "));
  EXPECT_TRUE(p.socket->IsConnectedOrConnecting());
  EXPECT_FALSE(p.socket->IsConnected());
}

TEST(PhxReconnect, ALostConnectionIsDialledAtOnceAndTheCountGoesOn) {
  SocketOptions opts;
  // Slow enough that "at once" and the back-off it must not take lie far apart on a busy machine.
  opts.clock = std::make_shared<base::TestClock>(5.0);
  opts.connect_timeout = 50s;
  PhxScript refuse;
  refuse.upgrade = PhxScript::Upgrade::kRefuse;
  Peer p(opts, refuse);
  p.server.SetScriptFor(2, PhxScript{});
  p.server.SetScriptFor(4, PhxScript{});
  p.ConnectAndJoin();
  auto up = p.server.WaitConnection(2);
  ASSERT_TRUE(up);
  ASSERT_TRUE(up->WaitEvent("phx_join"));
  ASSERT_TRUE(p.ev.WaitCount("phx_join map[]", 1));
  up->Drop();
  auto again = p.server.WaitConnection(4, 10s);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->WaitEvent("phx_join"));  // the errored channel rejoins at the open
  auto at = p.server.AcceptTimes();
  auto dropped = up->WaitClosed();
  ASSERT_TRUE(dropped);
  EXPECT_LT(Ms(at[3] - *dropped), 500);  // no wait after a loss (a back-off would be 1 s here)
  EXPECT_GE(Ms(at[4] - at[3]), 900);     // the third failure of the socket's life: 5 s
  EXPECT_TRUE(p.ev.WaitCount("phx_join map[]", 2));
}

// A server that drops every connection before a join on it is answered (here it answers the join with a
// frame of bytes that are no UTF-8, which the client must refuse) is dialled on the schedule of failed
// dials, not at once and over and over.
TEST(PhxReconnect, ConnectionsThatEndBeforeTheirJoinIsAnsweredWaitLikeFailedDials) {
  SocketOptions opts;
  opts.clock = std::make_shared<base::TestClock>(50.0);
  opts.connect_timeout = 500s;  // 10 s of real time at this speed
  PhxScript script;
  script.join_frame = std::string("\xff\xfe\xfd");
  Peer p(opts, script);
  p.ConnectAndJoin();
  ASSERT_TRUE(p.server.WaitConnection(5, 30s));
  EXPECT_TRUE(p.log->WaitFor("3 socket Read error: "));
  // 100 ms, 1 s, 5 s, 10 s, 30 s at 50 times the speed; the close of each connection comes on top.
  auto at = p.server.AcceptTimes();
  const std::vector<double> schedule = {2, 20, 100, 200, 600};
  ASSERT_GE(at.size(), schedule.size() + 1);
  for (std::size_t i = 0; i < schedule.size(); ++i)
    EXPECT_GE(Ms(at[i + 1] - at[i]), schedule[i] * 0.9) << "gap " << i;
}

TEST(PhxHeartbeat, UnansweredHeartbeatForcesAReconnectAndARejoin) {
  SocketOptions opts;
  opts.heartbeat_interval = 200ms;
  Peer p(opts);
  PhxScript silent;
  silent.heartbeats = false;
  p.server.SetScriptFor(0, silent);
  p.ConnectAndJoin();
  auto c0 = p.server.WaitConnection(0);
  auto hb = c0->WaitEvent("heartbeat");
  ASSERT_TRUE(hb);
  auto c1 = p.server.WaitConnection(1, 10s);
  ASSERT_TRUE(c1);
  EXPECT_GE(Ms(c1->accepted_at() - hb->at), 180);
  EXPECT_EQ(c0->ClientClose(), std::optional<uint16_t>(1000));
  ASSERT_TRUE(c1->WaitEvent("phx_join"));
  EXPECT_TRUE(p.ev.WaitCount("phx_join map[]", 2));
  EXPECT_TRUE(p.ev.WaitCount("phx_error <nil>", 1));
  EXPECT_TRUE(p.log->WaitFor("1 socket Disconnected from ws://127.0.0.1:"));
  // The new connection's heartbeats are answered, so it stays.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c1->WaitEvent("heartbeat"));
  EXPECT_EQ(p.server.ConnectionCount(), 2);
}

// The real close wait: our close returns at once, the server never answers, and the connection is
// dropped about 3 s later; no redial follows.
TEST(PhxClose, CloseReturnsAtOnceWhileTheServerIgnoresOurCloseFrame) {
  PhxScript script;
  script.ignore_close = true;
  Peer p({}, script);
  p.ConnectAndJoin();
  ASSERT_TRUE(p.ev.WaitCount("phx_join map[]", 1));
  auto c = p.server.WaitConnection(0);
  auto start = PhxClock::now();
  ASSERT_FALSE(p.socket->Disconnect());
  EXPECT_LT(Ms(PhxClock::now() - start), 1000);  // far below the close wait of 3 s
  EXPECT_EQ(p.channel->Push("x", nullptr).error().message(), "cannot Send when closing connection");
  auto closed = c->WaitClosed(10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(c->ClientClose(), std::optional<uint16_t>(1000));
  EXPECT_GE(Ms(*closed - start), 2900);
  EXPECT_LT(Ms(*closed - start), 5000);
  ASSERT_TRUE(p.log->WaitFor("1 socket Disconnected from"));
  EXPECT_TRUE(p.ev.WaitCount("phx_error <nil>", 1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.server.ConnectionCount(), 1);
  EXPECT_EQ(p.channel->Push("x", nullptr).error().message(), "cannot Send when not connected or connecting");
}

TEST(PhxDelivery, StaleJoinRefsAreDroppedWithTheirTokensMasked) {
  SocketOptions opts;
  opts.mask_token = [](const std::string& t) { return "masked(" + std::to_string(t.size()) + ")"; };
  Peer p(opts);
  p.ConnectAndJoin();
  ASSERT_TRUE(p.ev.WaitCount("phx_join map[]", 1));
  auto c = p.server.WaitConnection(0);
  Json jr = c->JoinRef(kTopic);
  c->Send("999999", nullptr, kTopic, "ev", {{"token", "secret.token.value"}});
  c->Send(nullptr, nullptr, kTopic, "ev", 1);
  c->Send("", "", kTopic, "ev", 2);
  c->Send(jr, nullptr, kTopic, "ev", 3);
  c->Send(nullptr, nullptr, "other:topic", "ev", 4);
  // Handlers run in tasks of their own, in no fixed order.
  for (const char* e : {"ev 1", "ev 2", "ev 3"}) EXPECT_TRUE(p.ev.WaitCount(e, 1)) << e;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(p.ev.Count("ev 4"), 0);
  EXPECT_EQ(p.ev.Count("ev map[token:secret.token.value]"), 0);
  EXPECT_TRUE(p.log->WaitFor(
      R"x(2 channel dropping stale message ["999999","","agent:control","ev",{"token":"masked(18)"}])x"));
  for (const auto& l : p.log->Lines()) EXPECT_EQ(l.find("secret.token"), std::string::npos) << l;
}

TEST(PhxChannel, ServerErrorLeadsToARejoinAndOldRepliesGoStale) {
  SocketOptions opts;
  opts.clock = std::make_shared<base::TestClock>(10.0);
  opts.connect_timeout = 100s;
  PhxScript script;
  script.pushes["slow"] = {PhxReply::kNone, nullptr};
  Peer p(opts, script);
  p.ConnectAndJoin();
  ASSERT_TRUE(p.ev.WaitCount("phx_join map[]", 1));
  auto c = p.server.WaitConnection(0);
  auto first = c->WaitEvent("phx_join");
  auto push = p.channel->Push("slow", nullptr);
  ASSERT_TRUE(push.ok());
  for (const char* s : {"ok", "timeout"}) (*push)->Receive(s, p.ev.Recorder(s));
  auto slow = c->WaitEvent("slow");
  ASSERT_TRUE(slow);

  c->Push(kTopic, "phx_error", {{"reason", "crash"}});
  ASSERT_TRUE(p.ev.WaitCount("phx_error map[reason:crash]", 1));
  EXPECT_TRUE(p.log->WaitFor("3 channel Channel 'agent:control' error: map[reason:crash]"));
  auto second = c->WaitEvent("phx_join");
  ASSERT_TRUE(second);
  EXPECT_NE(second->ref, first->ref);
  EXPECT_GE(Ms(second->at - first->at), 90);  // the first rejoin waits 1 s
  ASSERT_TRUE(p.ev.WaitCount("phx_join map[]", 2));
  EXPECT_EQ(p.channel->State(), ChannelState::kJoined);

  // The reply to the push of the earlier join is stale now; the push times out.
  c->Send(slow->join_ref, slow->ref, kTopic, "phx_reply", {{"status", "ok"}, {"response", "late"}});
  ASSERT_TRUE(p.ev.WaitCount("timeout <nil>", 1));
  EXPECT_EQ(p.ev.Count("ok late"), 0);
  EXPECT_TRUE(p.log->WaitFor("dropping stale message [" + slow->join_ref.dump()));
}

TEST(PhxChannel, ServerCloseHoldsUntilASocketError) {
  SocketOptions opts;
  opts.heartbeat_interval = 150ms;
  Peer p(opts);
  PhxScript silent;
  silent.heartbeats = false;
  p.server.SetScriptFor(1, silent);
  p.ConnectAndJoin();
  ASSERT_TRUE(p.ev.WaitCount("phx_join map[]", 1));
  auto c0 = p.server.WaitConnection(0);
  Json jr = c0->JoinRef(kTopic);
  c0->Push(kTopic, "phx_close", Json::object());
  ASSERT_TRUE(p.ev.WaitCount("phx_close map[]", 1));
  EXPECT_TRUE(p.log->WaitFor("1 channel Channel 'agent:control' closed. joinRef: " + jr.get<std::string>()));
  EXPECT_EQ(p.channel->State(), ChannelState::kClosed);

  // A heartbeat reconnect is a close: the channel stays closed on the next connection.
  c0->Update([](PhxScript& s) { s.heartbeats = false; });
  auto c1 = p.server.WaitConnection(1, 10s);
  ASSERT_TRUE(c1);
  auto c2 = p.server.WaitConnection(2, 10s);  // c1 does not answer heartbeats either
  ASSERT_TRUE(c2);
  EXPECT_FALSE(c1->WaitEvent("phx_join", 100ms));
  EXPECT_EQ(p.channel->State(), ChannelState::kClosed);

  // A read error is a socket error: the channel is errored and rejoins at the next open.
  c2->Drop();
  auto c3 = p.server.WaitConnection(3, 10s);
  ASSERT_TRUE(c3);
  ASSERT_TRUE(c3->WaitEvent("phx_join"));
  EXPECT_TRUE(p.ev.WaitCount("phx_join map[]", 2));
}

// A binary frame and a close frame from the server are read errors: the connection is dialled again and
// the channel rejoins.
TEST(PhxDelivery, BinaryAndCloseFramesAreReadErrors) {
  struct Case {
    std::function<void(testing::PhxConnection&)> send;
    std::string line;
  } cases[] = {
      {[](testing::PhxConnection& c) { c.SendBinary("\x01\x02"); },
       "3 socket Read error: Got unsupported websocket message type2"},
      {[](testing::PhxConnection& c) { c.SendClose(1001); }, "3 socket Read error: "},
  };
  for (const auto& tc : cases) {
    SocketOptions opts;
    opts.close_wait = 200ms;
    Peer p(opts);
    p.ConnectAndJoin();
    ASSERT_TRUE(p.ev.WaitCount("phx_join map[]", 1));
    tc.send(*p.server.WaitConnection(0));
    EXPECT_TRUE(p.log->WaitFor(tc.line)) << tc.line;
    EXPECT_TRUE(p.ev.WaitCount("phx_error <nil>", 1)) << tc.line;
    auto c1 = p.server.WaitConnection(1);
    ASSERT_TRUE(c1) << tc.line;
    EXPECT_TRUE(c1->WaitEvent("phx_join")) << tc.line;
  }
}

// A server that never answers the opening request fails the dial at the connect time-out; a later dial
// joins.
TEST(PhxReconnect, StalledUpgradeFailsAtTheConnectTimeout) {
  SocketOptions opts;
  opts.connect_timeout = 300ms;
  Peer p(opts);
  PhxScript stall;
  stall.upgrade = PhxScript::Upgrade::kStall;
  p.server.SetScriptFor(0, stall);
  // Taken before the dial starts: the server's accept of the first connection may come late on a busy
  // machine, so its time would shorten the span.
  const auto dialled = PhxClock::now();
  p.ConnectAndJoin();
  // The next dials answer at once, but on a busy machine one of them may still run out of the short
  // time-out; the client then dials again after its next back-off (1 s, then 5 s).
  std::shared_ptr<testing::PhxConnection> joined;
  for (int i = 1; i <= 3 && !joined; ++i) {
    auto c = p.server.WaitConnection(i, 15s);
    ASSERT_TRUE(c) << "connection " << i;
    bool join = false;
    ASSERT_TRUE(orvidel::testing::Eventually(
        [&] {
          for (const auto& f : c->Frames()) join = join || (f.decoded && f.event == "phx_join");
          return join || c->WaitClosed(0ms);
        },
        15s))
        << "connection " << i;
    if (join) joined = c;
  }
  ASSERT_TRUE(joined);
  auto at = p.server.AcceptTimes();
  EXPECT_GE(Ms(at[1] - dialled), 0.9 * (300 + 100));  // the time-out, then the first back-off
  EXPECT_TRUE(p.log->WaitFor("3 socket Connection error: "));
}

}  // namespace
}  // namespace orvidel::phx
