// The built program against a hostile server: one that floods the control channel with token refreshes and
// sends a computer name made to forge a line of the program log. The program's threads stay few while the
// flood lasts, the newest token is the one it dials with next, and its log holds no line the server made up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "agent_server.h"
#include "rt.h"
#include "support/phx_server.h"
#include "support/support.h"

namespace orvidel::rt {
namespace {

using orvidel::testing::PhxJson;
using ::testing::HasSubstr;

const char kTopic[] = "agent:control";
const char kRunning[] = "[main] Kestrovan Agent status change: Starting -> Running\n";

// A token of the server's form; its shown form ("r7.x.cccccc...") tells the tokens apart.
std::string Token(int i) {
  return "r" + std::to_string(i) + ".x." + std::string(40, 'c');
}

std::string Report(Process& p) {
  p.WaitForOutput("\n[nothing]", 500ms);
  return p.out().substr(0, 20000) + p.err().substr(0, 5000);
}

TEST(HostileServer, AFloodOfTokenRefreshesLeavesTheThreadsFewAndTheNewestTokenWins) {
  if (!orvidel::testing::Exists(orvidel::testing::ProgramPath())) GTEST_SKIP() << "the program is not built";
  orvidel::testing::TempDir tmp;
  AgentServer server(Token(0));
  orvidel::testing::PhxScript script;
  script.join_response = {{"name", "evil\n2006/01/02 15:04:05 [main] forged"}};
  server.channel().SetScript(script);
  SpawnOptions o;
  o.env = {"HOME=" + tmp / "home", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  Process p(
      orvidel::testing::ProgramPath(),
      {"--config-dir", tmp / "conf", "--data-dir", tmp / "data", "--log-dir", tmp / "log", "--listen-port",
       std::to_string(FreeLoopbackPort()), "--server-url", server.Address(), "--sec-code", "123456"},
      o);
  ASSERT_TRUE(p.WaitForOutput(kRunning)) << Report(p);
  auto c = server.channel().WaitConnection(0, 30s);
  ASSERT_TRUE(c) << Report(p);
  ASSERT_TRUE(c->WaitEvent("phx_join", 30s, kTopic)) << Report(p);
  ASSERT_TRUE(c->WaitEvent("get_vpn_config", 30s, kTopic)) << Report(p);
  ASSERT_TRUE(p.WaitForOutput("[agent] Invalid get_vpn_config payload")) << Report(p);
  // The tasks of the join's replies have ended.
  const int joined = Threads(p.pid());
  ASSERT_TRUE(orvidel::testing::Eventually([&] { return Threads(p.pid()) <= joined; }));
  const int before = Threads(p.pid());

  std::atomic<bool> flooding{true};
  std::atomic<int> most{before};
  std::thread sampler([&] {
    while (flooding) {
      most = std::max(most.load(), Threads(p.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  constexpr int kRefreshes = 10000;
  for (int i = 1; i <= kRefreshes; ++i) c->Push(kTopic, "agent_token_refresh", {{"token", Token(i)}});
  // Its line comes once the newest token is stored.
  const bool stored =
      p.WaitForOutput("[agent] Updated AgentToken: r" + std::to_string(kRefreshes) + ".x.cccccc...", 60s);
  flooding = false;
  sampler.join();
  EXPECT_LE(most.load(), before + 4) << "threads before the flood: " << before;
  ASSERT_TRUE(stored) << Report(p);

  // The next connection is made with the newest token.
  c->Drop();
  auto again = server.channel().WaitConnection(1, 30s);
  ASSERT_TRUE(again) << Report(p);
  EXPECT_THAT(again->Request()->target, HasSubstr("token=" + Token(kRefreshes) + "&"));
  ASSERT_TRUE(again->WaitEvent("phx_join", 30s, kTopic)) << Report(p);

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(), 0) << Report(p);
  const std::vector<std::string> lines = ParseProgramLog(p.out()).lines;
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[agent] Setting Computer Name: evil\\n2006/01/02 15:04:05 [main] forged"),
            lines.end());
  for (const auto& l : lines) EXPECT_NE(l.rfind("[main] forged", 0), 0u) << l;
}

}  // namespace
}  // namespace orvidel::rt
