// The agent's tasks against each other: Stop racing with the join, the server's events, status pushes and
// retry requests; many retry requests at once. Each wait is bounded, so a deadlock fails instead of hanging.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "support/agent_rig.h"

namespace orvidel::agent {
namespace {

using namespace std::chrono_literals;
using agenttest::Eventually;
using agenttest::Rig;
using agenttest::Token;
using testing::PhxScript;

constexpr const char* kTopic = "agent:control";

bool Within(std::future<void>& f, std::chrono::seconds limit = 20s) {
  return f.wait_for(limit) == std::future_status::ready;
}

TEST(AgentConcurrency, StopRacesTheJoinEventsAndPushes) {
  for (auto delay : {0ms, 2ms, 10ms, 40ms}) {
    SCOPED_TRACE(delay.count());
    Rig rig;
    PhxScript s;
    s.join_response = {{"id", 3}, {"name", "pc"}, {"token", Token("j")}};
    rig.server.SetScript(s);
    // A server reload stops this agent from the handler's own task, as the program's reload does.
    rig.prg->Hook([a = std::weak_ptr<Agent>(rig.agent)](const std::string& call) {
      if (auto agent = a.lock(); agent && call == "Reload") agent->Stop();
    });
    ASSERT_FALSE(rig.store->SetAgentToken(Token("a")));
    rig.api->Valid(Token("a"));
    rig.Run();
    std::atomic<bool> done{false};
    auto pusher = std::async(std::launch::async, [&] {
      while (!done) {
        rig.agent->SendStatus("Running");
        rig.agent->CheckConnection();
        std::this_thread::sleep_for(5ms);
      }
    });
    auto events = std::async(std::launch::async, [&] {
      std::shared_ptr<testing::PhxConnection> c;
      while (!done && !(c = rig.server.WaitConnection(0, 20ms))) {
      }
      while (c && !done && !c->WaitEvent("phx_join", 20ms)) {
      }
      if (!c || done) return;
      for (int i = 0; i < 20 && !done; ++i) {
        c->Push(kTopic, "agent_token_refresh", {{"token", Token("r" + std::to_string(i))}});
        c->Push(kTopic, i == 10 ? "reload" : "update_nothing", nullptr);
      }
    });
    std::this_thread::sleep_for(delay);
    auto stop = std::async(std::launch::async, [&] { rig.Stop(); });
    EXPECT_TRUE(Within(stop));
    done = true;
    EXPECT_TRUE(Within(pusher));
    EXPECT_TRUE(Within(events));
    // After Stop no new connection is made, and the status ends disconnected once the close is through. A
    // dial already under way when Stop was called cannot be called back and may still reach the server
    // afterwards; the agent closes that connection at once.
    int conns = rig.server.ConnectionCount();
    EXPECT_TRUE(Eventually([&] { return rig.agent->GetStatus() != StatusConnected; }, 10s));
    std::this_thread::sleep_for(200ms);
    int seen = rig.server.ConnectionCount();
    EXPECT_LE(seen, conns + 1);
    for (int i = 0; i < seen; ++i) {
      auto c = rig.server.WaitConnection(i, 1s);
      ASSERT_TRUE(c);
      EXPECT_TRUE(c->WaitClosed(10s)) << "connection " << i << " stays open after Stop";
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(rig.server.ConnectionCount(), conns + 1);
  }
}

// Status changes from several tasks at once, each with another answer to whether an update is possible: the
// server is told can_update only when the answer changed since it was last told, and the last it is told is
// the answer that holds at the end.
TEST(AgentConcurrency, StatusChangesFromManyTasksTellCanUpdateInOrder) {
  Rig rig;
  auto c = rig.RunJoined();
  ASSERT_TRUE(c);
  auto joined = c->WaitEvent("can_update");
  ASSERT_TRUE(joined);
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < 50; ++i) {
        rig.prg->Script("", "", "", (i + t) % 3 == 0);
        rig.agent->SendStatus("Running");
      }
    }));
  }
  for (auto& f : tasks) EXPECT_TRUE(Within(f));
  rig.prg->Script("", "", "", !joined->payload.get<bool>());
  rig.agent->SendStatus("Running");
  const Json last = !joined->payload.get<bool>();
  auto told = [&] {
    std::vector<Json> v;
    for (const auto& f : c->Frames())
      if (f.decoded && f.event == "can_update") v.push_back(f.payload);
    return v;
  };
  ASSERT_TRUE(Eventually([&] { return told().back() == last; }));
  auto all = told();
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i], all[i - 1]) << "push " << i;
}

TEST(AgentConcurrency, ManyRetryRequestsStartOneCheck) {
  Rig rig;
  ASSERT_FALSE(rig.store->SetAgentToken(Token("a")));
  rig.api->Valid(Token("a"));
  rig.api->HoldVerify();
  rig.Run();
  ASSERT_TRUE(rig.api->WaitRequest("/api/agent/verify"));
  std::vector<std::future<void>> callers;
  for (int t = 0; t < 8; ++t) {
    callers.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < 50; ++i) rig.agent->CheckConnection();
    }));
  }
  for (auto& f : callers) EXPECT_TRUE(Within(f));
  // One check only: its verification is still held, and no second one was asked for.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.api->Requests().size(), 1u);
  rig.api->Release();
  auto c = rig.server.WaitConnection(0);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WaitEvent("phx_join"));
  ASSERT_TRUE(Eventually([&] { return rig.agent->GetStatus() == StatusConnected; }));
  // The pending request lapsed with the check that succeeded.
  EXPECT_EQ(rig.log.Count("[agent] Attempting to verify AgentToken from"), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.server.ConnectionCount(), 1);
}

}  // namespace
}  // namespace orvidel::agent
