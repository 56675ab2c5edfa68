// The agent against the test Phoenix server, which also answers the token API on the same address: the
// token check, the connection, the join reply, the server's events, the pushes and the hand-over of the
// OpenVPN configuration to the real VPN manager.

#include <gtest/gtest.h>

#include <future>

#include "net/proxy.h"
#include "support/agent_rig.h"
#include "support/net_peers.h"

namespace orvidel::agent {
namespace {

using namespace std::chrono_literals;
using agenttest::Eventually;
using agenttest::Masked;
using agenttest::RefusingPort;
using agenttest::Rig;
using agenttest::RigOptions;
using agenttest::SetText;
using agenttest::Token;
using testing::PhxConnection;
using testing::PhxFrame;
using testing::PhxReply;
using testing::PhxScript;

// The topic of the agent's channel. Tests push server events on it, and JoinRef looks up the join
// reference by it.
constexpr const char* kTopic = "agent:control";

// The position of the first frame with this event, or -1.
long FrameIndex(const std::vector<PhxFrame>& frames, const std::string& event, std::size_t from = 0) {
  // Scanning starts at from and skips frames that failed to decode. Callers pass the first hit
  // plus one to look for a second occurrence. If the first search gave -1, that makes from 0, and
  // the second search also gives -1, so the "reported twice" checks still pass when the event
  // never came.
  for (std::size_t i = from; i < frames.size(); ++i)
    if (frames[i].decoded && frames[i].event == event) return static_cast<long>(i);
  // The result is signed so that -1 can mean no match. Callers compare it with ASSERT_GE(..., 0)
  // before using it as an index.
  return -1;
}

// ---- Token check ------------------------------------------------------------------------------------------

TEST(AgentTokenCheck, WaitsForEnoughInformationThenConnects) {
  // The other options keep their defaults. Only the speed of the timed waits changes, so eleven
  // cycles take about 10 × 5 ms + 25 ms.
  RigOptions o;
  o.checkSpeed = 200;  // a 1 s wait lasts 5 ms, a 5 s one 25 ms
  Rig rig(o);
  // With an empty server URL the agent has neither a place to fetch a token nor a code. Every
  // cycle therefore ends in the "not enough information" line, and the token issued below stays
  // unclaimed until setup.
  SetText("ServerUrl", "");
  rig.api->Issue(Token("new"));
  rig.Run();
  const std::string notEnough =
      "[agent] Not enough information to connect. Need valid sec code or site token and computer name";
  // Count 11 appears only after eleven full cycles. Each cycle logs three agent lines, so at least
  // 33 are expected below.
  ASSERT_GE(rig.log.WaitFor("[agent] Retrying AgentToken verification count: 11 "), 0);
  auto lines = rig.log.Lines();
  std::vector<std::string> agentLines;
  // rfind(prefix, 0) == 0 is a prefix test. Lines from other components are dropped so that index
  // 3*i always lands on the start of a cycle.
  for (const auto& l : lines)
    if (l.rfind("[agent] ", 0) == 0) agentLines.push_back(l);
  // Ten waits of 1 s, then waits of 5 s; the count line ends with a blank.
  ASSERT_GE(agentLines.size(), 33u);
  // For cycles i = 0..9 the wait is 1s and the count is i+1. Cycle 10 switches to the 5s wait and
  // logs count 11.
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(agentLines[3 * i], notEnough);
    EXPECT_EQ(agentLines[3 * i + 1],
              std::string("[agent] AgentToken is not set, trying again in ") + (i < 10 ? "1s" : "5s"));
    EXPECT_EQ(agentLines[3 * i + 2],
              "[agent] Retrying AgentToken verification count: " + std::to_string(i + 1) + " ");
  }
  // No token was ever obtained, so the channel was never dialled.
  EXPECT_EQ(rig.agent->GetStatus(), StatusDisconnected);

  // A forced retry starts the count again.
  std::size_t mark = rig.log.Size();
  rig.agent->CheckConnection();
  // The wait line is searched from the forced line on. Without that start, the last timed 5s wait
  // could be matched.
  long forced = rig.log.WaitFor("[agent] Forcing retry of AgentToken verification", 30s, mark);
  ASSERT_GE(forced, 0);
  ASSERT_GE(rig.log.WaitFor("[agent] AgentToken is not set, trying again in", 30s,
                            static_cast<std::size_t>(forced)),
            0);
  // forced+2 is the first wait after the forced retry. Its 1s, rather than 5s, shows that the
  // retry count started again from zero.
  EXPECT_EQ(rig.log.Lines().at(static_cast<std::size_t>(forced) + 2),
            "[agent] AgentToken is not set, trying again in 1s");

  // After setup: the code typed there gets a token, which is verified and connects.
  SetText("ServerUrl", rig.server.Address(""));
  rig.state->SetSecCode("TYPED");
  rig.agent->CheckConnection();
  // Index 0 is the first websocket connection the test server accepted.
  auto c = rig.server.WaitConnection(0);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitEvent("phx_join"));
  // The order is checked from the forced line on. The earlier failed cycles contain some of these
  // texts and would otherwise satisfy it too early.
  EXPECT_TRUE(
      rig.InOrder({"[agent] No agent token found, attempting to get one from the server",
                   "[agent] Attempting to fetch AgentToken", "[agent] Updated AgentToken: " + Masked("new"),
                   "[agent] Attempting to verify AgentToken from",
                   "[agent] AgentToken is set and valid: " + Masked("new"),
                   "[agent] Connecting to Agent Socket at " + rig.server.Address("/agent") +
                       " with AgentToken " + Masked("new")},
                  static_cast<std::size_t>(forced)));
  // The first token API request is the fetch. Its JSON body carries exactly the typed code.
  auto reqs = rig.api->Requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, (Json{{"sec_code", "TYPED"}}));
}

// The stored token is unknown to the API, so verification fails. The agent forgets the token,
// fetches one with the configured code, verifies it and dials, all in one pass with no timed wait
// in between.
TEST(AgentTokenCheck, InvalidTokenIsReplacedInTheSamePass) {
  Rig rig;
  ASSERT_FALSE(rig.store->SetAgentToken(Token("old")));
  rig.api->Issue(Token("new"));
  SetText("SecCode", "CODE");
  rig.Run();
  auto c = rig.server.WaitConnection(0);
  ASSERT_TRUE(c);
  auto req = c->Request();
  ASSERT_TRUE(req);
  // The upgrade request carries the new token and vsn=2.0.0, the Phoenix serializer version whose
  // frames are JSON arrays.
  EXPECT_EQ(req->target, "/agent/websocket?token=" + Token("new") + "&vsn=2.0.0");
  EXPECT_TRUE(rig.InOrder(
      {"[agent] Attempting to verify AgentToken from",
       "[agent] Agent token is invalid, forgetting and attempting to get a new one from the server",
       "[agent] Attempting to fetch AgentToken", "[agent] Updated AgentToken: " + Masked("new"),
       "[agent] Attempting to verify AgentToken from",
       "[agent] AgentToken is set and valid: " + Masked("new"), "[agent] Connecting to Agent Socket"}));
  // Any timed wait would mean the replacement needed a second pass.
  EXPECT_EQ(rig.log.Find("trying again"), -1);
}

TEST(AgentTokenCheck, UnreachableServerKeepsTheToken) {
  Rig rig;
  // A port that refuses connections makes the verification fail at the transport level, not with
  // an answer from the server.
  RefusingPort refusing;
  std::string server = "http://127.0.0.1:" + std::to_string(refusing.port());
  SetText("ServerUrl", server);
  ASSERT_FALSE(rig.store->SetAgentToken(Token("kept")));
  rig.Run();
  long wait = rig.log.WaitFor("[agent] AgentToken is not valid, trying again in 1s");
  ASSERT_GE(wait, 0);
  // The error line comes directly before the wait line.
  std::string err = rig.log.Lines().at(static_cast<std::size_t>(wait) - 1);
  // Only the prefix is compared. The text after the URL is the system's connection error, which is
  // not fixed.
  EXPECT_EQ(err.rfind("[agent] Error verifying agent token: Post \"" + server + "/api/agent/verify\": ", 0),
            0u)
      << err;
  // A verification that could not reach the server keeps the stored token. Only an explicit
  // invalid answer makes the agent forget it.
  EXPECT_EQ(rig.store->GetAgentToken(), Token("kept"));
  EXPECT_EQ(rig.agent->GetStatus(), StatusDisconnected);
}

TEST(AgentTokenCheck, StopDuringAHeldVerificationNeverDials) {
  Rig rig;
  ASSERT_FALSE(rig.store->SetAgentToken(Token("a")));
  rig.api->Valid(Token("a"));
  // From here the API keeps each verification request open until Release is called.
  rig.api->HoldVerify();
  rig.Run();
  ASSERT_TRUE(rig.api->WaitRequest("/api/agent/verify"));
  // The verification is held until the release below: Stop must not wait for it.
  auto stopped = std::async(std::launch::async, [&] { rig.Stop(); });
  // Stop runs on another thread with a 10 s limit. A hang here means it waited for the held
  // request.
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // A second Stop after the first must also return promptly.
  auto again = std::async(std::launch::async, [&] { rig.agent->Stop(); });
  EXPECT_EQ(again.wait_for(10s), std::future_status::ready);
  rig.api->Release();
  // The verification still completes after the stop and logs success, but nothing may dial
  // afterwards.
  ASSERT_GE(rig.log.WaitFor("[agent] AgentToken is set and valid: " + Masked("a")), 0);
  // The test waits until the rig's pointer is the last owner. This ensures the pass that finished
  // the held verification has returned before the connection count is read.
  ASSERT_TRUE(Eventually([&] { return rig.agent.use_count() == 1; }));
  EXPECT_EQ(rig.server.ConnectionCount(), 0);
  EXPECT_EQ(rig.log.Find("[agent] Connecting to Agent Socket"), -1);
}

TEST(AgentTokenCheck, RetryRequestDuringARequestIsTakenAtTheWait) {
  Rig rig;
  ASSERT_FALSE(rig.store->SetAgentToken(Token("a")));
  // Every verification is answered with status 500, so each pass fails and waits.
  rig.api->VerifyStatus(500);
  rig.api->HoldVerify();
  rig.Run();
  ASSERT_TRUE(rig.api->WaitRequest("/api/agent/verify"));
  // The request is made while the verification is held. It must return at once rather than wait
  // for the pass to end.
  auto asked = std::async(std::launch::async, [&] { rig.agent->CheckConnection(); });
  EXPECT_EQ(asked.wait_for(10s), std::future_status::ready);
  rig.api->Release();
  long wait = rig.log.WaitFor("[agent] AgentToken is not valid, trying again in 1s");
  ASSERT_GE(wait, 0);
  EXPECT_EQ(rig.log.Lines().at(static_cast<std::size_t>(wait) - 1),
            "[agent] Error verifying agent token: got error code from server (500): unavailable");
  // The pending request ends the wait at once: no timed retry comes first.
  ASSERT_GE(rig.log.WaitFor("[agent] Forcing retry of AgentToken verification"), 0);
  EXPECT_EQ(rig.log.Find("[agent] Retrying AgentToken verification count:"), -1);
  // FindExact matches a whole line. wait + 1 proves that nothing was logged between the wait and
  // the forced retry.
  EXPECT_EQ(rig.FindExact("[agent] Forcing retry of AgentToken verification"), wait + 1);
}

TEST(AgentTokenCheck, ConfirmedTokenConnectsWithoutTheServersQuery) {
  Rig rig;
  // The server URL has a path /base and a query site=3. Below, the verification keeps the query
  // but drops the path.
  SetText("ServerUrl", rig.server.Address("/base?site=3"));
  auto c = rig.RunJoined(Token("a"));
  ASSERT_TRUE(c);
  auto req = c->Request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/agent/websocket?token=" + Token("a") + "&vsn=2.0.0");
  // A token that was just confirmed is not verified again before dialling, which the single verify
  // line also shows.
  EXPECT_EQ(rig.api->Requests().at(0).target, "/api/agent/verify?site=3");
  EXPECT_EQ(rig.log.Count("[agent] Attempting to verify AgentToken from"), 1u);
  // The logged address keeps ?site=3, while the upgrade target checked above has only token and
  // vsn.
  EXPECT_GE(rig.FindExact("[agent] Connecting to Agent Socket at " + rig.server.Address("/agent?site=3") +
                          " with AgentToken " + Masked("a")),
            0);
  // The channel client's own lines show the token masked.
  EXPECT_GE(rig.log.WaitFor("[agent] Socket [INFO] <socket> Connected to ws://127.0.0.1:" +
                            std::to_string(rig.server.port()) + "/agent/websocket?token=" + Masked("a") +
                            "&vsn=2.0.0"),
            0);
  // The raw token must not appear anywhere in the captured text, including the socket client's
  // lines.
  EXPECT_EQ(rig.log.Text().find(Token("a")), std::string::npos);
}

// Each case makes Connect fail before any socket reaches the server. The case's line is the whole
// logged refusal.
TEST(AgentConnect, RefusalsLeaveNoSocket) {
  struct Case {
    std::string server;  // "-" for the test server
    std::string token;
    std::string line;
    Status after;
  } cases[] = {
      {"", Token("a"), "ServerUrl is not set", StatusDisconnected},  // the failure's own text, untagged
      {"-", "", "[agent] Agent token not found", StatusDisconnected},
      {"ftp://127.0.0.1:1", Token("a"),
       "[agent] Error connecting to server: invalid scheme for websocket transport, must be 'ws://' or "
       "'wss://'",
       StatusDisconnected},
  };
  for (const auto& c : cases) {
    testing::LogCapture* log = nullptr;
    {
      Rig rig;
      log = &rig.log;
      // "-" is replaced by the test server's own base URL. This happens after the rig exists,
      // because its port is only known then.
      SetText("ServerUrl", c.server == "-" ? rig.server.Address("") : c.server);
      ASSERT_FALSE(rig.store->SetAgentToken(c.token));
      rig.RunAgent();
      ASSERT_GE(rig.log.WaitFor("trying again in"), 0);  // the token check found nothing to confirm
      // Connect is called directly, bypassing the token check. The logged refusal therefore comes
      // from Connect itself.
      rig.agent->Connect();
      EXPECT_GE(rig.WaitExact(c.line, 10s), 0) << c.line;
      EXPECT_EQ(rig.agent->GetStatus(), c.after);
      // None of the three cases may have opened a websocket on the test server.
      EXPECT_EQ(rig.server.ConnectionCount(), 0);
    }
    // A socket whose start was refused has nothing to close when the agent goes.
    EXPECT_EQ(log->Find("<socket> not connected"), -1) << c.line;
  }
}

// ---- The join and the channel -----------------------------------------------------------------------------

TEST(AgentChannel, JoinReplyHandledInOrder) {
  Rig rig;
  PhxScript s;
  // The agent_version 1.2.0 is newer than the 1.1.0 the agent reports in its join. This produces
  // the "Newer agent version" line, and the empty token makes the agent forget its stored one.
  s.join_response = {
      {"id", 7}, {"name", "host-7"}, {"token", ""}, {"server_version", "2.0.0"}, {"agent_version", "1.2.0"}};
  rig.server.SetScript(s);
  // The last argument makes the fake program answer that an update is possible. It shows up as
  // true in the can_update push.
  rig.prg->Script("", "", "", true);
  auto c = rig.RunJoined();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitEvent("get_vpn_config"));
  auto frames = c->Frames();
  // If can_update or get_vpn_config were missing, its index would be -1 and the ordering checks
  // below would fail.
  long join = FrameIndex(frames, "phx_join"), can = FrameIndex(frames, "can_update"),
       cfg = FrameIndex(frames, "get_vpn_config");
  ASSERT_GE(join, 0);
  EXPECT_LT(join, can);
  EXPECT_LT(can, cfg);
  // Every flag is sent as a string, not as a JSON boolean. The version is the agent's own 1.1.0.
  EXPECT_EQ(frames[join].payload, (Json{{"agent", "Kestrovan Agent"},
                                        {"has_remote_reload", "true"},
                                        {"has_remote_restart", "true"},
                                        {"status", "Running"},
                                        {"version", "1.1.0"}}));
  EXPECT_EQ(frames[can].payload, Json(true));
  EXPECT_EQ(frames[cfg].payload, (Json{{"client_type", "linux"}}));
  // can_update is pushed on the joined channel, so its join_ref equals the ref of the join.
  EXPECT_EQ(frames[can].join_ref, frames[join].ref);

  EXPECT_EQ(rig.state->ComputerId(), 7);
  EXPECT_EQ(rig.state->ComputerName(), "host-7");
  EXPECT_EQ(rig.state->ServerVersion()->String(), "2.0.0");
  EXPECT_EQ(rig.state->UpdateVersion()->String(), "1.2.0");
  EXPECT_TRUE(rig.state->AgentConnected());
  EXPECT_EQ(rig.store->GetAgentToken(), "");  // an empty token forgets the stored one
  EXPECT_TRUE(rig.InOrder({"[agent] Setting Computer ID: 7", "[agent] Setting Computer Name: host-7",
                           "[agent] Newer agent version available: 1.2.0", "[agent] Can update: true",
                           "[agent] Requesting current OpenVPN config"}));
  // The server's empty response to the push is printed as map[].
  EXPECT_GE(rig.log.WaitFor("[agent] Sent can_update successfully: map[]"), 0);
  // Whether an update is possible is asked exactly once while the join reply is handled.
  EXPECT_EQ(rig.prg->Count("UpdatePossible"), 1);
}

TEST(AgentChannel, JoinReplyForms) {
  struct Case {
    Json response;
    std::vector<std::string> lines;  // each a whole line
    int64_t id;
    bool accepted;
  } cases[] = {
      {{{"id", 7.9}}, {"[agent] Setting Computer ID: 7.9"}, 7, true},
      {{{"id", -7.9}}, {"[agent] Setting Computer ID: -7.9"}, -7, true},
      {{{"id", 1e6}}, {"[agent] Setting Computer ID: 1e+06"}, 1000000, true},
      {{{"id", 1e300}}, {"[agent] Setting Computer ID: 1e+300"}, std::numeric_limits<int64_t>::max(), true},
      {{{"id", "7"}, {"name", 5}, {"token", 5}, {"agent_version", 1}},
       {"[agent] Can update: false"},
       0,
       true},
      {{{"server_version", "x.y"}, {"agent_version", "1.1.0"}},
       {"[agent] Error parsing server version: Invalid Semantic Version"},
       0,
       true},
      {{{"agent_version", "1.2.3.4"}},
       {"[agent] Error parsing agent version: Invalid Semantic Version"},
       0,
       true},
      {{{"agent_version", "v1.1"}}, {"[agent] Can update: false"}, 0, true},
      {Json::array({1, 2}), {"[agent] Error casting response to map[string]interface {}"}, 0, false},
      {Json("text"), {"[agent] Error casting response to map[string]interface {}"}, 0, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    PhxScript s;
    s.join_response = c.response;
    rig.server.SetScript(s);
    ASSERT_FALSE(rig.store->SetAgentToken(Token("a")));
    rig.api->Valid(Token("a"));
    rig.Run();
    auto conn = rig.server.WaitConnection(0);
    ASSERT_TRUE(conn);
    // WaitExact must find each listed line as a complete line.
    for (const auto& l : c.lines) EXPECT_GE(rig.WaitExact(l, 10s), 0) << c.response << ": " << l;
    if (c.accepted) {
      // Only accepted replies reach StatusConnected, and the id check depends on that.
      ASSERT_TRUE(Eventually([&] { return rig.agent->GetStatus() == StatusConnected; })) << c.response;
      EXPECT_EQ(rig.state->ComputerId(), c.id) << c.response;
      EXPECT_EQ(rig.store->GetAgentToken(), Token("a"));  // a token that is no text is ignored
      // No case offers a newer version. The 1.1.0 equals the agent's own, v1.1 is not newer, and
      // malformed strings fail to parse.
      EXPECT_EQ(rig.log.Find("Newer agent version"), -1);
      continue;
    }
    // The socket is closed and stays closed; the channel error that follows leaves the agent disconnected.
    ASSERT_TRUE(conn->WaitClosed());
    // The agent itself closes the socket, with the normal close code 1000.
    EXPECT_EQ(conn->ClientClose(), std::optional<uint16_t>(1000));
    ASSERT_TRUE(Eventually([&] { return rig.agent->GetStatus() == StatusDisconnected; }));
    // The pause gives any redial time to happen. The count staying at 1 proves the agent did not
    // reconnect.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rig.server.ConnectionCount(), 1);
    EXPECT_FALSE(rig.state->AgentConnected());
    // The rejection closes the socket without the agent logging its own disconnect.
    EXPECT_EQ(rig.log.Find("[agent] Disconnecting from Agent Socket"), -1);
  }
}

TEST(AgentChannel, SecretsNeverReachTheLog) {
  Rig rig;
  PhxScript s;
  // The server refuses the join. Its reason map carries a token so that masking in the channel's
  // error line can be checked.
  s.join = PhxReply::kError;
  s.join_response = {{"reason", "refused"}, {"token", Token("z")}};
  rig.server.SetScript(s);
  std::string server = rig.server.Address("");
  server.replace(server.find("//"), 2, "//user:secret@");
  SetText("ServerUrl", server);
  ASSERT_FALSE(rig.store->SetAgentToken(Token("a")));
  rig.api->Valid(Token("a"));
  rig.Run();
  EXPECT_GE(rig.log.WaitFor("[agent] Socket [ERROR] <channel> error joining channel 'agent:control': "
                            "map[reason:refused token:" +
                            Masked("z") + "]"),
            0);
  // The user name stays visible in the log, and the password is replaced by xxxxx.
  std::string shown = "user:xxxxx@127.0.0.1:" + std::to_string(rig.server.port());
  EXPECT_GE(rig.FindExact("[agent] Connecting to Agent Socket at http://" + shown +
                          "/agent with AgentToken " + Masked("a")),
            0);
  EXPECT_GE(rig.log.WaitFor("[agent] Socket [INFO] <socket> Connected to ws://" + shown), 0);
  rig.Stop();
  // The check runs after Stop, so lines logged during shutdown are covered too.
  for (const std::string& secret : {std::string("secret"), Token("a"), Token("z")})
    EXPECT_EQ(rig.log.Text().find(secret), std::string::npos) << secret;
}

TEST(AgentChannel, ServerCloseDisconnects) {
  Rig rig;
  auto c = rig.RunJoined();
  ASSERT_TRUE(c);
  EXPECT_TRUE(rig.state->AgentConnected());
  // A phx_close pushed by the server on the topic ends the channel. The agent must drop to
  // Disconnected and clear the connected flag in the state.
  c->Push(kTopic, "phx_close", Json::object());
  ASSERT_TRUE(Eventually([&] { return rig.agent->GetStatus() == StatusDisconnected; }));
  EXPECT_FALSE(rig.state->AgentConnected());
}

TEST(AgentChannel, StatusPushesOnlyWhileConnected) {
  {
    Rig rig;
    PhxScript s;
    // The stalled upgrade keeps the agent in Connecting, never joined.
    s.upgrade = PhxScript::Upgrade::kStall;
    rig.server.SetScript(s);
    ASSERT_FALSE(rig.store->SetAgentToken(Token("a")));
    rig.api->Valid(Token("a"));
    rig.Run();
    ASSERT_TRUE(rig.server.WaitConnection(0));
    ASSERT_TRUE(Eventually([&] { return rig.agent->GetStatus() == StatusConnecting; }));
    // Pushes made while not connected are dropped without a log line. SendNotification is the only
    // one whose result tells the caller so.
    rig.agent->SendStatus("Running");
    rig.agent->SendCanUpdate(true);
    EXPECT_TRUE(rig.agent->SendNotification("x").message() == "not connected");
    // The pause gives any queued push time to appear in the log before the absence checks.
    std::this_thread::sleep_for(200ms);
    for (const char* part : {"push status", "sending status", "Sent status", "can_update"})
      EXPECT_EQ(rig.log.Find(part), -1) << part;
  }
  Rig rig;
  PhxScript s;
  // The server answers update_status with an error carrying {reason: busy}, which must appear in
  // the log line.
  s.pushes["update_status"] = {PhxReply::kError, {{"reason", "busy"}}};
  rig.server.SetScript(s);
  auto c = rig.RunJoined();
  ASSERT_TRUE(c);
  rig.agent->SendStatus("Updating");
  auto f = c->WaitEvent("update_status");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, Json("Updating"));
  // The raw frame is the V2 array [join_ref, ref, topic, event, payload]. The refs are compared in
  // their JSON form, quotes included.
  EXPECT_EQ(f->data, "[" + c->JoinRef(kTopic).dump() + "," + f->ref.dump() +
                         R"(,"agent:control","update_status","Updating"])");
  EXPECT_GE(rig.WaitExact("[agent] Error sending status: map[reason:busy]"), 0);
}

// The program reports Reloading or Restarting and stops the agent at once; a restart then replaces the
// process. The report must still reach the server, and a server that never answers it must not hold the
// stop for long.
TEST(AgentChannel, StatusReportJustBeforeStopGetsOut) {
  struct Case {
    PhxReply reply;
    std::string outcome;  // the push's line, which comes before the close when answered
    bool beforeClose;
  } cases[] = {
      {PhxReply::kOk, "[agent] Sent status successfully: map[]", true},
      {PhxReply::kError, "[agent] Error sending status: map[]", true},
      {PhxReply::kNone, "[agent] Timeout sending status: <nil>", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.outcome);
    RigOptions o;
    // An answered report ends the wait however slow the machine; an unanswered one is given up well before
    // its push times out.
    o.agent.stopFlushWait = k.beforeClose ? 20s : 200ms;
    // Five seconds is longer than the 200 ms flush wait, so in the unanswered case the stop gives
    // up first. The timeout line then lands after the disconnect and within the 10 s search below.
    o.agent.pushTimeout = 5s;
    Rig rig(o);
    PhxScript s;
    s.pushes["update_status"] = {k.reply, Json::object()};
    rig.server.SetScript(s);
    auto c = rig.RunJoined();
    ASSERT_TRUE(c);
    // The join reply's steps have to finish before the report, so that the log mark falls after
    // them.
    ASSERT_TRUE(c->WaitEvent("get_vpn_config"));
    std::size_t mark = rig.log.Size();
    rig.agent->SendStatus("Restarting");
    auto stopped = std::async(std::launch::async, [&] { rig.Stop(); });
    // The limit matches the 20 s flush wait that the answered cases allow.
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    auto f = c->WaitEvent("update_status");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, Json("Restarting"));
    ASSERT_TRUE(c->WaitClosed());
    EXPECT_EQ(c->ClientClose(), std::optional<uint16_t>(1000));
    long outcome = rig.log.WaitFor(k.outcome, 10s, mark);
    long closing = rig.log.Find("[agent] Disconnecting from Agent Socket", mark);
    ASSERT_GE(outcome, 0);
    ASSERT_GE(closing, 0);
    // An answered report logs its outcome before the disconnect. An unanswered one only times out
    // after the socket is closed.
    EXPECT_EQ(outcome < closing, k.beforeClose);
  }
}

// The join tells the server the program status, and a change pushes the new one, but only while connected.
// A change made while the join waits for its reply is therefore reported once the reply has come.
TEST(AgentChannel, AStatusChangeWhileTheJoinAwaitsItsReplyIsReportedOnceJoined) {
  RigOptions o;
  o.agent.pushTimeout = 30s;  // the join's reply comes when the test says, however slow the machine
  Rig rig(o);
  PhxScript s;
  // The server never answers the join. The test sends the reply itself below, controlling how long
  // the join waits.
  s.join = PhxReply::kNone;
  rig.server.SetScript(s);
  rig.state->SetProgramStatus(state::ProgramStatus::Starting);
  ASSERT_FALSE(rig.store->SetAgentToken(Token("a")));
  rig.api->Valid(Token("a"));
  rig.RunAgent();
  auto c = rig.server.WaitConnection(0);
  ASSERT_TRUE(c);
  auto join = c->WaitEvent("phx_join");
  ASSERT_TRUE(join);
  // The join parameters carry the program status at the time of dialling.
  EXPECT_EQ(join->payload["status"], "Starting");

  // What the program's start does last, while the join has no answer yet.
  rig.state->SetProgramStatus(state::ProgramStatus::Running);
  // The status change comes while the join is unanswered. It must not be pushed now, only once the
  // join reply has arrived.
  rig.agent->SendStatus("Running");
  // A reply to the join reuses the join's ref as both join_ref and ref.
  c->Send(join->ref, join->ref, kTopic, "phx_reply", {{"status", "ok"}, {"response", Json::object()}});

  auto report = c->WaitEvent("update_status");
  ASSERT_TRUE(report) << rig.log.Text();
  EXPECT_EQ(report->payload, Json("Running"));
  ASSERT_TRUE(c->WaitEvent("get_vpn_config"));
  auto frames = c->Frames();
  // The search for a second update_status starts just after the first.
  EXPECT_EQ(FrameIndex(frames, "update_status", FrameIndex(frames, "update_status") + 1), -1)
      << "reported twice";
  EXPECT_GE(rig.log.WaitFor("[agent] Sent status successfully: map[]"), 0);
}

// A join answered before the program counts itself Running tells the server that no update is possible; the
// agent tells it again once the answer changes, and only then.
TEST(AgentChannel, CanUpdateIsToldAgainWhenTheAnswerChangesAfterAnEarlyJoin) {
  Rig rig;
  rig.state->SetProgramStatus(state::ProgramStatus::Starting);
  // The fake program first answers that no update is possible, so the early join pushes can_update
  // false.
  rig.prg->Script("", "", "", false);
  auto c = rig.RunJoined();
  ASSERT_TRUE(c);
  auto early = c->WaitEvent("can_update");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->payload, Json(false));
  ASSERT_TRUE(c->WaitEvent("get_vpn_config"));

  // What the program's start does last: Running, and now an update could be made.
  rig.prg->Script("", "", "", true);
  rig.state->SetProgramStatus(state::ProgramStatus::Running);
  rig.agent->SendStatus("Running");
  auto report = c->WaitEvent("update_status");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->payload, Json("Running"));
  auto told = c->WaitEvent("can_update");
  ASSERT_TRUE(told) << rig.log.Text();
  EXPECT_EQ(told->payload, Json(true));
  EXPECT_GE(rig.log.WaitFor("[agent] Can update: true"), 0);

  // A change that leaves the answer as it was tells nothing new; one that changes it tells again.
  rig.agent->SendStatus("Running");
  rig.prg->Script("", "", "", false);
  rig.state->SetProgramStatus(state::ProgramStatus::Updating);
  rig.agent->SendStatus("Updating");
  auto last = c->WaitEvent("can_update");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload, Json(false));
  auto frames = c->Frames();
  int pushes = 0;
  for (const auto& f : frames) pushes += f.decoded && f.event == "can_update";
  // Three pushes in all: false at the join, true after Running, and false after Updating. The
  // repeated Running added none.
  EXPECT_EQ(pushes, 3);
}

// A rejoin after a lost connection sends the first join's parameters, so a status changed while the agent
// was disconnected is reported after the rejoin's reply; an unchanged one is not reported again.
TEST(AgentChannel, AStatusChangeWhileDisconnectedIsReportedAfterTheRejoin) {
  Rig rig;
  PhxScript stall;
  stall.upgrade = PhxScript::Upgrade::kStall;
  // Only the second connection, index 1, stalls its upgrade. This keeps the agent disconnected
  // while the status changes.
  rig.server.SetScriptFor(1, stall);
  auto c = rig.RunJoined();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitEvent("get_vpn_config"));
  // The join already carried Running, so no update_status is pushed after it.
  EXPECT_EQ(FrameIndex(c->Frames(), "update_status"), -1) << "the join already told the status";

  // Drop ends the connection abruptly, without a close frame, so the agent has to redial.
  c->Drop();
  auto stalled = rig.server.WaitConnection(1);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(Eventually([&] { return rig.agent->GetStatus() != StatusConnected; }));
  rig.state->SetProgramStatus(state::ProgramStatus::Updating);
  rig.agent->SendStatus("Updating");
  // Dropping the stalled connection makes the agent dial a third time, which the test server
  // answers normally.
  stalled->Drop();

  // The third connection is index 2. The 30 s limit leaves room for the socket's redial delays.
  auto c2 = rig.server.WaitConnection(2, 30s);
  ASSERT_TRUE(c2);
  auto rejoin = c2->WaitEvent("phx_join");
  ASSERT_TRUE(rejoin);
  // The rejoin repeats the first join's status, Running. The later Updating comes as a separate
  // push after the reply.
  EXPECT_EQ(rejoin->payload["status"], "Running");
  auto report = c2->WaitEvent("update_status");
  ASSERT_TRUE(report) << rig.log.Text();
  EXPECT_EQ(report->payload, Json("Updating"));
  ASSERT_TRUE(c2->WaitEvent("get_vpn_config"));
  auto frames = c2->Frames();
  EXPECT_EQ(FrameIndex(frames, "update_status", FrameIndex(frames, "update_status") + 1), -1)
      << "reported twice";
}

TEST(AgentChannel, ReloadAndRestartReachTheProgram) {
  Rig rig;
  auto c = rig.RunJoined();
  ASSERT_TRUE(c);
  struct Case {
    std::string event, failure, call;
    std::vector<std::string> lines;
  } cases[] = {
      {"reload", "", "Reload", {"[agent] Got reload command"}},
      {"reload", "stuck", "Reload", {"[agent] Got reload command", "[agent] Error reloading agent: stuck"}},
      {"restart", "", "Restart", {"[agent] Got restart command"}},
      // A failed restart ordered by the server leaves the process up.
      {"restart",
       "exec failed",
       "Restart",
       {"[agent] Got restart command", "[agent] Error restarting agent: exec failed"}},
  };
  for (const auto& k : cases) {
    std::size_t mark = rig.log.Size();
    int before = rig.prg->Count(k.call);
    // Only the call this case exercises is scripted to fail. The other failure and the update
    // failure stay empty.
    rig.prg->Script(k.call == "Reload" ? k.failure : "", k.call == "Restart" ? k.failure : "", "", false);
    // The server sends reload and restart with a null payload.
    c->Push(kTopic, k.event, nullptr);
    ASSERT_TRUE(rig.prg->WaitCall(k.call, before + 1)) << k.event;
    for (const auto& l : k.lines) EXPECT_GE(rig.log.WaitFor(l, 10s, mark), 0) << l;
    if (k.failure.empty()) {
      // The pause gives a late error line the chance to appear before its absence is checked.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(rig.log.Find("Error", mark), -1);
    }
  }
  // Neither reload nor restart may trigger an update.
  EXPECT_EQ(rig.prg->Count("Update"), 0);
}

TEST(AgentChannel, UpdateOutcomes) {
  struct Case {
    std::string update;  // the failure of Update, or none
    PhxReply reply;      // the server's answer to the notification
    std::string message;
    std::vector<std::string> lines;
    bool restart;
  } cases[] = {
      {"error downloading update files: gone",
       PhxReply::kOk,
       "error downloading update files: gone",
       {"[agent] Got update command", "[agent] Error updating agent: error downloading update files: gone",
        "[agent] Sent notification successfully: map[]"},
       false},
      {"",
       PhxReply::kOk,
       "Agent updated successfully, restarting",
       {"[agent] Got update command", "[agent] Updated agent successfully",
        "[agent] Sent notification successfully: map[]", "[agent] Notification response: ok",
        "[agent] Restarting"},
       true},
      {"",
       PhxReply::kError,
       "Agent updated successfully, restarting",
       {"[agent] Updated agent successfully", "[agent] Error sending notification: map[why:no]",
        "[agent] Notification response: error", "[agent] Restarting"},
       true},
      {"",
       PhxReply::kNone,
       "Agent updated successfully, restarting",
       {"[agent] Updated agent successfully", "[agent] Timeout sending notification: <nil>",
        "[agent] Notification response: timeout", "[agent] Restarting"},
       true},
  };
  for (const auto& k : cases) {
    RigOptions o;
    // One second keeps the unanswered notification case short. It times out well within the
    // default wait for its last line.
    o.agent.pushTimeout = 1s;
    Rig rig(o);
    PhxScript s;
    // Only the error reply carries a response, {why: no}, which the log shows as map[why:no].
    s.pushes["notification"] = {k.reply, k.reply == PhxReply::kError ? Json{{"why", "no"}} : Json::object()};
    rig.server.SetScript(s);
    rig.prg->Script("", "", k.update, true);
    auto c = rig.RunJoined();
    ASSERT_TRUE(c);
    c->Push(kTopic, "update", nullptr);
    auto n = c->WaitEvent("notification");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->payload, (Json{{"message", k.message}}));
    // The test waits for the last line first, so the order check sees all of them.
    EXPECT_GE(rig.log.WaitFor(k.lines.back()), 0);
    EXPECT_TRUE(rig.InOrder(k.lines)) << k.message;
    if (k.restart) {
      EXPECT_TRUE(rig.prg->WaitCall("Restart"));
    } else {
      // A failed update must not restart. The pause gives a wrong restart time to be called.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(rig.prg->Count("Restart"), 0);
    }
  }
}

TEST(AgentChannel, UpdateWhileDisconnectedRestartsAtOnce) {
  Rig rig;
  // The update handler is called directly on an agent that never connected. The notification fails
  // at once and the restart follows straight after the update.
  AgentTestAccess::OnUpdate(*rig.agent, nullptr);
  EXPECT_EQ(rig.prg->Calls(), (std::vector<std::string>{"Update", "Restart"}));
  EXPECT_TRUE(rig.InOrder({"[agent] Got update command", "[agent] Updated agent successfully",
                           "[agent] Error sending notification: not connected"}));
  // In this path the restart is called without the "Restarting" line.
  EXPECT_EQ(rig.log.Find("[agent] Restarting"), -1);
}

TEST(AgentChannelDeathTest, FailedRestartAfterUpdateEndsTheProcess) {
  // The threadsafe style starts the child as a fresh process, because the rig runs threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Not connected: the restart follows at once.
  EXPECT_EXIT(
      {
        testing::ScopedEnv echo("ORVIDEL_TEST_LOG", "1");
        Rig rig;
        rig.prg->Script("", "exec failed", "", false);
        AgentTestAccess::OnUpdate(*rig.agent, nullptr);
      },
      ::testing::ExitedWithCode(1), "Error restarting agent: exec failed");
  // Connected: the restart follows the notification's reply.
  EXPECT_EXIT(
      {
        testing::ScopedEnv echo("ORVIDEL_TEST_LOG", "1");
        Rig rig;
        rig.prg->Script("", "exec failed", "", false);
        auto c = rig.RunJoined();
        c->Push(kTopic, "update", nullptr);
        std::this_thread::sleep_for(30s);
      },
      ::testing::ExitedWithCode(1), "Notification response: ok(.|\n)*Error restarting agent: exec failed");
}

TEST(AgentChannel, TokenRefreshReachesTheNextDialAndRejoinKeepsTheFirstParams) {
  Rig rig;
  auto c = rig.RunJoined(Token("a"));
  ASSERT_TRUE(c);
  // RunJoined already consumed the join event, so a zero wait finds none. Frames() still keeps it
  // at index 0.
  auto first = c->WaitEvent("phx_join", 0ms);
  ASSERT_FALSE(first);  // taken by RunJoined; the frames keep it
  Json params = c->Frames().at(0).payload;

  // A numeric token and a plain string payload are each rejected with their own line, and the
  // stored token stays as it was.
  c->Push(kTopic, "agent_token_refresh", {{"token", 5}});
  EXPECT_GE(rig.WaitExact("[agent] Invalid AgentTokenRefresh token"), 0);
  c->Push(kTopic, "agent_token_refresh", "a.b.c");
  EXPECT_GE(rig.WaitExact("[agent] Invalid AgentTokenRefresh payload"), 0);
  EXPECT_EQ(rig.store->GetAgentToken(), Token("a"));
  c->Push(kTopic, "agent_token_refresh", {{"token", Token("b")}});
  EXPECT_GE(rig.WaitExact("[agent] Updated AgentToken: " + Masked("b")), 0);
  EXPECT_EQ(rig.store->GetAgentToken(), Token("b"));

  // The status changes before the connection is lost; the rejoin still sends the first join's parameters.
  rig.state->SetProgramStatus(state::ProgramStatus::Updating);
  std::size_t mark = rig.log.Size();
  c->Drop();
  auto c2 = rig.server.WaitConnection(1);
  ASSERT_TRUE(c2);
  auto req = c2->Request();
  ASSERT_TRUE(req);
  // The redial already uses the refreshed token b.
  EXPECT_EQ(req->target, "/agent/websocket?token=" + Token("b") + "&vsn=2.0.0");
  auto rejoin = c2->WaitEvent("phx_join");
  ASSERT_TRUE(rejoin);
  // The rejoin payload equals the first join's parameters exactly.
  EXPECT_EQ(rejoin->payload, params);
  EXPECT_EQ(params["status"], "Running");
  // The join reply's steps run again.
  EXPECT_TRUE(c2->WaitEvent("can_update"));
  EXPECT_TRUE(c2->WaitEvent("get_vpn_config"));
  EXPECT_GE(rig.log.WaitFor("[agent] Requesting current OpenVPN config", 10s, mark), 0);
  EXPECT_TRUE(Eventually([&] { return rig.agent->GetStatus() == StatusConnected; }));
}

TEST(AgentChannel, NewConnectRetiresAnErroredSocket) {
  Rig rig;
  auto c = rig.RunJoined(Token("a"));
  ASSERT_TRUE(c);
  PhxScript refuse;
  // From now on every upgrade is refused, so the old socket's redials all fail.
  refuse.upgrade = PhxScript::Upgrade::kRefuse;
  rig.server.SetScript(refuse);
  c->Drop();
  ASSERT_TRUE(Eventually([&] { return rig.agent->GetStatus() == StatusDisconnected; }));
  // The old socket keeps dialling and is refused (100 ms, then 1 s apart, then it waits 5 s).
  ASSERT_TRUE(Eventually([&] { return rig.server.ConnectionCount() >= 4; }));
  rig.server.SetScript(PhxScript{});
  std::size_t mark = rig.log.Size();
  // A new check dials a fresh socket. Before doing so it disconnects the old, errored one.
  rig.agent->CheckConnection();
  ASSERT_GE(rig.log.WaitFor("[agent] Connecting to Agent Socket", 10s, mark), 0);
  EXPECT_GE(rig.log.WaitFor("[agent] Disconnecting from Agent Socket", 10s, mark), 0);
  auto fresh = rig.server.WaitConnection(4);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->WaitEvent("phx_join"));
  ASSERT_TRUE(Eventually([&] { return rig.agent->GetStatus() == StatusConnected; }));
  // The retired socket dials no more and its late events change nothing.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rig.server.ConnectionCount(), 5);
  EXPECT_EQ(rig.agent->GetStatus(), StatusConnected);
}

// ---- The OpenVPN configuration ----------------------------------------------------------------------------

TEST(AgentVpnConfig, DecisionTable) {
  // The request names the OpenVPN action expected after the configuration arrives: none, a start
  // or a restart.
  enum Request { kNone, kStart, kRestart };
  struct Case {
    const char* name;
    bool running;        // OpenVPN runs when the configuration arrives
    std::string before;  // the file's content, empty: no file
    bool unwritable;     // the configuration path lies in a missing directory
    Json reply;
    std::vector<std::string> lines;
    Request request;
  } cases[] = {
      {"changed, running", true, "old\n", false, "new\n", {"[agent] Updated VPN config"}, kRestart},
      {"changed, stopped", false, "old\n", false, "new\n", {"[agent] Updated VPN config"}, kStart},
      {"same, running", true, "same\n", false, "same\n", {"[agent] VPN config unchanged"}, kNone},
      {"same, stopped", false, "same\n", false, "same\n", {"[agent] VPN config unchanged"}, kStart},
      {"unwritable, running",
       true,
       "",
       true,
       "new\n",
       {"[agent] Error updating VPN config: ", "[agent] VPN config unchanged"},
       kNone},
      {"unwritable, stopped",
       false,
       "",
       true,
       "new\n",
       {"[agent] Error updating VPN config: ", "[agent] VPN config unchanged"},
       kStart},
      {"no text", false, "", false, {{"config", "x"}}, {"[agent] Invalid get_vpn_config payload"}, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    PhxScript s;
    s.pushes["get_vpn_config"] = {PhxReply::kOk, c.reply};
    rig.server.SetScript(s);
    // A path in a missing directory makes writing the new configuration fail.
    if (c.unwritable) SetText("OpenvpnConfig", rig.dir / "missing/orvidel.ovpn");
    std::string path = config::OpenvpnConfig();
    // An empty before means no file is written, so the configuration is absent when the agent
    // starts.
    if (!c.before.empty()) testing::WriteFile(path, c.before, 0600);
    std::string fake = agenttest::FakeOpenvpn(rig.dir);
    if (c.running) {
      SetText("OpenvpnExecutable", fake);
      rig.RunVpn();
      // With no file written beforehand, the test starts OpenVPN itself. Otherwise it waits for
      // the start the loop makes.
      if (c.before.empty()) rig.vpn->Start();
      ASSERT_GE(rig.log.WaitFor(" -> Started"), 0);
    } else {
      // Stopped: the loop's own start at its beginning finds no executable; then the real one is set.
      SetText("OpenvpnExecutable", "");
      rig.RunVpn();
      if (!c.before.empty()) {
        ASSERT_GE(rig.log.WaitFor("[vpn] OpenVPN executable not found"), 0);
      }
      SetText("OpenvpnExecutable", fake);
    }
    std::size_t mark = rig.log.Size();
    auto conn = rig.RunJoined(Token("a"), false);
    ASSERT_TRUE(conn);
    long at = -1;
    for (const auto& l : c.lines) {
      // Each line is searched after the previous match, and the first from the mark. This enforces
      // the listed order.
      at = rig.log.WaitFor(l, 10s, at < 0 ? mark : static_cast<std::size_t>(at) + 1);
      ASSERT_GE(at, 0) << l;
    }
    // The OpenVPN actions are searched only after the last expected agent line.
    auto from = static_cast<std::size_t>(at) + 1;
    switch (c.request) {
      case kRestart:
        // A restart shows as Started -> Stopping followed by a fresh Starting -> Started.
        EXPECT_GE(rig.log.WaitFor("[vpn] VPN status: Started -> Stopping", 10s, from), 0);
        EXPECT_GE(rig.log.WaitFor("[vpn] VPN status: Starting -> Started", 10s, from), 0);
        break;
      case kStart:
        EXPECT_GE(rig.log.WaitFor("[vpn] VPN status: Stopped -> Starting", 10s, from), 0);
        EXPECT_GE(rig.log.WaitFor("[vpn] VPN status: Starting -> Started", 10s, from), 0);
        break;
      case kNone:
        // The pause gives a wrong start or restart time to appear in the log.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(rig.log.Find("[vpn] VPN status", from), -1);
        break;
    }
    // Only a text reply that could be written replaces the file's content.
    if (c.reply.is_string() && !c.unwritable) {
      EXPECT_EQ(testing::ReadFile(path), c.reply.get<std::string>());
    }
    if (c.unwritable) {
      EXPECT_GE(rig.FindExact("[agent] Error updating VPN config: error writing new config: open " + path +
                              ": no such file or directory"),
                0);
    }
  }
}

// ---- Through a real proxy ---------------------------------------------------------------------------------

TEST(AgentProxy, TokenApiAndChannelThroughTinyproxy) {
  // The test is skipped, not failed, when tinyproxy is not installed.
  if (!testing::HaveCommand("tinyproxy")) GTEST_SKIP() << "tinyproxy is missing";
  testing::TinyProxy proxy;
  ASSERT_TRUE(proxy.ok());
  auto p = net::ParseProxy(proxy.url());
  ASSERT_TRUE(p.ok());
  RigOptions o;
  // The agent is given a fixed proxy, so both the token API and the channel go through it.
  o.agent.proxy = net::FixedProxy(*p);
  Rig rig(o);
  auto c = rig.RunJoined(Token("a"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->WaitEvent("get_vpn_config"));
  // A plain HTTP request went through the proxy, which says so.
  auto reqs = rig.api->Requests();
  ASSERT_FALSE(reqs.empty());
  // The proxy adds a Via header naming itself. The lowercase key is used for the lookup.
  EXPECT_NE(reqs[0].headers["via"].find("tinyproxy"), std::string::npos);
}

}  // namespace
}  // namespace orvidel::agent
