// The agent against a server that means harm or is badly broken: names, messages and answers made to forge
// log lines or to fill the log, a flood of events, and program calls that fail with an exception. The agent
// logs what the server sends escaped and cut, spends one task on a flood, and keeps serving.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "base/utf8.h"
#include "support/agent_rig.h"

namespace orvidel::agent {
namespace {

using namespace std::chrono_literals;
using agenttest::Eventually;
using agenttest::Masked;
using agenttest::Rig;
using agenttest::RigOptions;
using agenttest::SetText;
using agenttest::Token;
using testing::PhxHttpAnswer;
using testing::PhxHttpRequest;
using testing::PhxReply;
using testing::PhxScript;

constexpr const char* kTopic = "agent:control";
// What a forged line would read like in the log, once its date is taken off.
constexpr const char* kForged = "2006/01/02 15:04:05 [main] forged";

// No line of the log was made up by the server, carries a raw control or invalid byte, or is long.
void ExpectNoForgedOrLongLine(const Rig& rig) {
  for (const auto& l : rig.log.Lines()) {
    EXPECT_NE(l.rfind("[main] forged", 0), 0u) << l;
    EXPECT_EQ(std::count_if(l.begin(), l.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
              0)
        << base::Quote(l.substr(0, 200));
    EXPECT_TRUE(base::ValidUTF8(l)) << base::Quote(l.substr(0, 200));
    EXPECT_LE(l.size(), 4096u + 200) << l.substr(0, 200);
  }
}

TEST(AgentHostileServer, NamesAndRepliesFromTheServerAreLoggedEscaped) {
  Rig rig;
  PhxScript s;
  const std::string name = std::string("evil\n") + kForged + "\x1b[2K";
  s.join_response = {{"name", name}};
  s.pushes["get_vpn_config"] = {PhxReply::kError, std::string("no\n") + kForged + " vpn"};
  rig.server.SetScript(s);
  auto c = rig.RunJoined();
  ASSERT_TRUE(c);
  const std::string forgedToken = std::string("h.\n") + kForged + ".abcdefghijklmnopqrstuvwxyz0123456789";
  c->Push(kTopic, "agent_token_refresh", {{"token", forgedToken}});

  EXPECT_GE(rig.WaitExact("[agent] Setting Computer Name: evil\\n2006/01/02 15:04:05 [main] forged\\x1b[2K"),
            0);
  EXPECT_GE(rig.WaitExact("[agent] Error getting current OpenVPN config: no\\n2006/01/02 15:04:05 [main] "
                          "forged vpn"),
            0);
  EXPECT_GE(rig.WaitExact("[agent] Updated AgentToken: h.\\n2006/01/02 15:04:05 [main] forged.abcdef..."), 0);
  // Only the log sees the escaped form: the name and the token are kept as the server sent them.
  EXPECT_EQ(rig.state->ComputerName(), name);
  EXPECT_EQ(rig.store->GetAgentToken(), forgedToken);
  ExpectNoForgedOrLongLine(rig);
}

// The token API's answers: an error message made to forge a line, an answer that is no JSON and carries a
// byte that is no UTF-8, one too large to be read, a huge error message, and a verification refused with a
// huge body. Each is a short failure in a short line, and the check goes on to connect.
TEST(AgentHostileServer, TokenApiAnswersReachTheLogEscapedAndShort) {
  RigOptions o;
  o.checkSpeed = 100;
  Rig rig(o);
  SetText("SecCode", "CODE");
  const std::string token = Token("t");
  auto tokenAnswers = std::make_shared<std::atomic<int>>(0);
  auto verifyAnswers = std::make_shared<std::atomic<int>>(0);
  const std::string refusal = std::string(300000, 'v') + "\n" + kForged;
  rig.server.SetHttpHandler([=](const PhxHttpRequest& r) -> PhxHttpAnswer {
    const testing::PhxHttpAnswer json{200, {{"Content-Type", "application/json"}}, ""};
    if (r.target.rfind("/api/agent/token", 0) == 0) {
      switch ((*tokenAnswers)++) {
        case 0:
          return {403, json.headers,
                  Json{{"status", "error"}, {"message", std::string("bad\n") + kForged + "\x1b[31m"}}.dump()};
        case 1:
          return {200, json.headers, "\xff"};
        case 2:
          return {200, json.headers, std::string(2 << 20, 'a')};
        case 3:
          return {403, json.headers, Json{{"status", "error"}, {"message", std::string(100000, 'm')}}.dump()};
        default:
          return {200, json.headers, Json{{"token", token}}.dump()};
      }
    }
    if ((*verifyAnswers)++ == 0) return {500, {}, refusal};
    return {200, json.headers, Json{{"status", "ok"}}.dump()};
  });
  rig.Run();
  auto c = rig.server.WaitConnection(0, 60s);
  ASSERT_TRUE(c) << rig.log.Text().substr(0, 20000);
  ASSERT_TRUE(c->WaitEvent("phx_join"));

  const std::string failed = "[agent] Error getting agent token: could not get AgentToken: ";
  EXPECT_GE(
      rig.FindExact(failed + "got error from server (403): bad\\n2006/01/02 15:04:05 [main] forged\\x1b[31m"),
      0);
  EXPECT_GE(rig.log.Find(failed + "[json.exception.parse_error.101] parse error at line 1, column 1: syntax "
                                  "error while parsing value - invalid literal; last read: '\\xff'"),
            0);
  EXPECT_GE(rig.FindExact(failed + "Post \"" + rig.server.Address("") +
                          "/api/agent/token\": http: response body too large"),
            0);
  EXPECT_GE(
      rig.FindExact(failed + "got error from server (403): " + std::string(1024, 'm') + "... (100000 bytes)"),
      0);
  EXPECT_GE(rig.FindExact("[agent] got error code from server (500): " + std::string(1024, 'v') + "... (" +
                          std::to_string(refusal.size()) + " bytes)"),
            0);
  EXPECT_GE(rig.log.Find("[agent] Error verifying agent token: got error code from server (500): vvvv"), 0);
  ExpectNoForgedOrLongLine(rig);
}

// A server that sends token refreshes as fast as it can: the agent handles them with one task, the newest
// token is the one stored, and the next connection is made with it.
TEST(AgentHostileServer, AFloodOfTokenRefreshesCostsOneTaskAndTheNewestWins) {
  Rig rig;
  auto c = rig.RunJoined(Token("a"));
  ASSERT_TRUE(c);
  ASSERT_GE(rig.log.WaitFor("[agent] Sent can_update successfully"), 0);
  ASSERT_GE(rig.log.WaitFor("[agent] Invalid get_vpn_config payload"), 0);
  // The tasks of the replies so far have ended.
  const int settled = testing::ThreadCount();
  ASSERT_TRUE(Eventually([&] { return testing::ThreadCount() <= settled; }));
  const int before = testing::ThreadCount();

  std::atomic<bool> flooding{true};
  std::atomic<int> most{before};
  std::thread sampler([&] {
    while (flooding) {
      most = std::max(most.load(), testing::ThreadCount());
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kRefreshes = 3000;
  for (int i = 0; i < kRefreshes; ++i)
    c->Push(kTopic, "agent_token_refresh", {{"token", Token("r" + std::to_string(i))}});
  const std::string newest = Token("r" + std::to_string(kRefreshes - 1));
  EXPECT_TRUE(Eventually([&] { return rig.store->GetAgentToken() == newest; }, 60s));
  flooding = false;
  sampler.join();
  EXPECT_LE(most.load(), before + 4) << "threads before the flood: " << before;
  EXPECT_GE(rig.WaitExact("[agent] Updated AgentToken: " + Masked("r" + std::to_string(kRefreshes - 1))), 0);
  EXPECT_LT(rig.log.Count("[agent] Updated AgentToken: "), static_cast<std::size_t>(kRefreshes));

  c->Drop();
  auto again = rig.server.WaitConnection(1);
  ASSERT_TRUE(again);
  auto req = again->Request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/agent/websocket?token=" + newest + "&vsn=2.0.0");
}

// A program operation that fails with an exception (say, no descriptor left for a thread or a socket) is a
// failure of that operation, logged as the operation's failure; the agent stays connected.
TEST(AgentHostileServer, AProgramCallThatThrowsIsAFailureOfThatCall) {
  Rig rig;
  auto c = rig.RunJoined();
  ASSERT_TRUE(c);
  rig.prg->Hook([](const std::string&) {
    throw std::runtime_error("eventfd_select_interrupter: Too many open files");
  });
  struct Case {
    std::string event, line;
  } cases[] = {
      {"reload", "[agent] Error reloading agent: eventfd_select_interrupter: Too many open files"},
      {"restart", "[agent] Error restarting agent: eventfd_select_interrupter: Too many open files"},
      {"update", "[agent] Error updating agent: eventfd_select_interrupter: Too many open files"},
  };
  for (const auto& k : cases) {
    c->Push(kTopic, k.event, nullptr);
    EXPECT_GE(rig.WaitExact(k.line), 0) << k.event;
  }
  // The failed update is told to the server, as any failed update.
  auto n = c->WaitEvent("notification");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->payload, (Json{{"message", "eventfd_select_interrupter: Too many open files"}}));
  EXPECT_EQ(rig.agent->GetStatus(), StatusConnected);
  EXPECT_EQ(rig.prg->Count("Restart"), 1);  // the failed update restarts nothing
}

}  // namespace
}  // namespace orvidel::agent
