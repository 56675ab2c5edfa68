// The program under test against a test Kestrovan Server, end to end, in a network namespace of its own
// (OpenVPN's management port is fixed): the first start fetches a token with the security code, joins the
// control channel and starts the OpenVPN client with the configuration the server hands it, which
// connects to a real OpenVPN server; then the server refreshes the token, asks for an update that cannot
// be made, reloads and restarts the agent, and a service stop ends it all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include "agent_server.h"
#include "rt.h"
#include "support/netns.h"
#include "support/openvpn_peer.h"
#include "support/support.h"

namespace orvidel::rt {
namespace {

using orvidel::testing::PhxConnection;
using orvidel::testing::PhxFrame;
using orvidel::testing::PhxJson;
using orvidel::testing::ProgramArch;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint16_t kVpnPort = 11941;
const char kConnected[] = "[vpn] VPN state changed: {Running:true Connected:true";
const char kTopic[] = "agent:control";

// Everything the program wrote so far, for a failure report.
std::string Report(Process& p) {
  p.WaitForOutput("\n[nothing]", 500ms);
  return p.out() + p.err();
}

// The process ids that "Started OpenVPN, pid is N" lines name.
std::vector<pid_t> OpenVPNPids(const std::string& out) {
  std::vector<pid_t> pids;
  static const std::regex started(R"(\[vpn\] Started OpenVPN, pid is ([0-9]+))");
  for (std::sregex_iterator it(out.begin(), out.end(), started), end; it != end; ++it)
    pids.push_back(static_cast<pid_t>(std::stol((*it)[1])));
  return pids;
}

// What the server is told of the program status on one connection: the status the join carries, then the
// update_status reports. The program starts its agent before it counts itself Running, so the join may carry
// Starting, with Running reported once the join is answered; and a change may be reported twice (by the
// change, and after the join's reply). A report of the status last told tells nothing new and is left out.
class StatusTold {
 public:
  StatusTold(std::shared_ptr<PhxConnection> c, const PhxFrame& join)
      : c_(std::move(c)), last_(Name(join.payload.value("status", PhxJson()))) {}

  // Reads the reports until one tells `status` (or 30 s pass without a report); the statuses told since
  // the last call, beginning with the last one told before it.
  std::vector<std::string> Until(const std::string& status) {
    std::vector<std::string> told = {last_};
    while (last_ != status) {
      auto report = c_->WaitEvent("update_status", 30s, kTopic);
      if (!report) break;
      if (Name(report->payload) == last_) continue;
      last_ = Name(report->payload);
      told.push_back(last_);
    }
    return told;
  }

 private:
  // A status name as it is; anything else as JSON, so that it matches no name.
  static std::string Name(const PhxJson& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

  std::shared_ptr<PhxConnection> c_;
  std::string last_;
};

TEST(ServerScenario, TheAgentFollowsItsServerFromTheFirstStartToTheStop) {
  if (!orvidel::testing::InOwnNetworkNamespace()) return;
  orvidel::testing::TempDir tmp;
  ::mkdir((tmp / "vpn").c_str(), 0700);
  orvidel::testing::OpenVPNPeer vpn(tmp / "vpn", kVpnPort);
  const std::string first = "aa.bb." + std::string(40, 'c'), refreshed = "dd.ee." + std::string(40, 'f');
  AgentServer server(first);
  orvidel::testing::PhxScript script;
  script.join_response = {
      {"id", 42}, {"name", "kestrovan-pc"}, {"server_version", "2.3.4"}, {"agent_version", "9.9.9"}};
  script.pushes["get_vpn_config"] = {orvidel::testing::PhxReply::kOk, vpn.ClientConfig()};
  server.channel().SetScript(script);

  SpawnOptions o;
  o.env = {"HOME=" + tmp / "home", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  Process p(
      orvidel::testing::ProgramPath(),
      // No program directory: OpenVPN is the machine's own, found in the default ones.
      {"--config-dir", tmp / "conf", "--data-dir", tmp / "data", "--log-dir", tmp / "log", "--listen-port",
       std::to_string(FreeLoopbackPort()), "--server-url", server.Address(), "--sec-code", "123456",
       "--openvpn-host", "127.0.0.1", "--openvpn-port", std::to_string(kVpnPort)},
      o);
  if (::testing::Test::HasFailure()) return;

  // The first start: a token for the security code, verified, then the channel with that token.
  auto c0 = server.channel().WaitConnection(0, 60s);
  ASSERT_TRUE(c0) << Report(p);
  auto join = c0->WaitEvent("phx_join", 30s, kTopic);
  ASSERT_TRUE(join) << Report(p);
  EXPECT_THAT(c0->Request()->target, HasSubstr("token=" + first));
  PhxJson params = join->payload;
  params.erase("status");  // what the server is told of the status is checked below
  EXPECT_EQ(params, (PhxJson{{"agent", "Kestrovan Agent"},
                             {"has_remote_reload", "true"},
                             {"has_remote_restart", "true"},
                             {"version", orvidel::testing::ProgramVersion()}}));
  StatusTold told0(c0, *join);
  const auto running = AnyOf(ElementsAre("Running"), ElementsAre("Starting", "Running"));
  ASSERT_THAT(told0.Until("Running"), running) << Report(p);
  auto can_update = c0->WaitEvent("can_update", 30s, kTopic);
  ASSERT_TRUE(can_update);
  EXPECT_EQ(can_update->payload, false);  // no installation directory
  auto get_config = c0->WaitEvent("get_vpn_config", 30s, kTopic);
  ASSERT_TRUE(get_config);
  EXPECT_EQ(get_config->payload, (PhxJson{{"client_type", "linux"}}));
  // A token for the security code, then its verification; every later start verifies the kept token.
  const std::string verify_first = "POST /api/agent/verify " + PhxJson{{"agent_token", first}}.dump(),
                    verify_refreshed = "POST /api/agent/verify " + PhxJson{{"agent_token", refreshed}}.dump();
  std::vector<std::string> requests = server.RequestTexts();
  EXPECT_TRUE(SentInOrder(requests, {R"(POST /api/agent/token {"sec_code":"123456"})", verify_first}));
  std::size_t seen = requests.size();

  // The tunnel, with the configuration the server handed over, to the real server.
  ASSERT_TRUE(p.WaitForOutput(kConnected, 60s)) << Report(p) << vpn.Log();
  EXPECT_EQ(orvidel::testing::ReadFile(tmp / "data/orvidel.ovpn"), vpn.ClientConfig());
  ExpectInOrder(ParseProgramLog(p.out()).lines,
                {"[agent] Setting Computer ID: 42", "[agent] Setting Computer Name: kestrovan-pc",
                 "[agent] Newer agent version available: 9.9.9", "[agent] Can update: false",
                 "[agent] Requesting current OpenVPN config", "[agent] Updated VPN config"});

  // A token refresh, kept for every later connection; an update the agent refuses, and says why.
  std::size_t mark = p.out().size();
  c0->Push(kTopic, "agent_token_refresh", {{"token", refreshed}});
  ASSERT_TRUE(p.WaitForOutput("[agent] Updated AgentToken: ", 30s, mark)) << Report(p);
  c0->Push(kTopic, "update", PhxJson::object());
  auto refusal = c0->WaitEvent("notification", 30s, kTopic);
  ASSERT_TRUE(refusal) << Report(p);
  EXPECT_EQ(refusal->payload, (PhxJson{{"message", "update not possible"}}));

  // A reload: the status report, everything stopped and built again, the refreshed token verified and
  // used on a new connection, the kept configuration started again at once. (The tunnel's server still
  // holds the old client for some seconds; its coming back is waited for after the restart.)
  mark = p.out().size();
  c0->Push(kTopic, "reload", PhxJson::object());
  ASSERT_EQ(told0.Until("Reloading"), (std::vector<std::string>{"Running", "Reloading"})) << Report(p);
  auto c1 = server.channel().WaitConnection(1, 60s);
  ASSERT_TRUE(c1) << Report(p);
  auto join1 = c1->WaitEvent("phx_join", 30s, kTopic);
  ASSERT_TRUE(join1) << Report(p);
  EXPECT_THAT(c1->Request()->target, HasSubstr("token=" + refreshed));
  requests = server.RequestTexts();
  EXPECT_TRUE(SentInOrder(Since(requests, seen), {verify_refreshed})) << "a token was fetched again";
  seen = requests.size();
  StatusTold told1(c1, *join1);
  ASSERT_THAT(told1.Until("Running"), running) << Report(p);
  // Each of these comes from a task of its own: the start's end, the reply to the configuration request,
  // the VPN manager's start.
  for (const char* line : {"[main] Kestrovan Agent status change: Starting -> Running",
                           "[agent] VPN config unchanged", "[vpn] VPN status: Starting -> Started"})
    ASSERT_TRUE(p.WaitForOutput(line, 30s, mark)) << line << "\n" << Report(p);
  const std::string v = orvidel::testing::ProgramVersion();
  const std::vector<std::string> reload = ParseProgramLog(p.out().substr(mark)).lines;
  ExpectInOrder(reload, {"[agent] Got reload command", "[main] Kestrovan Agent " + v + " reloading",
                         "[main] Kestrovan Agent status change: Running -> Reloading",
                         "[vpn] OpenVPN stopped successfully", "[main] Kestrovan Agent " + v + " reloaded",
                         "[main] Kestrovan Agent status change: Starting -> Running"});
  // The kept configuration starts from the manager's own task, beside the rest of the start.
  ExpectInOrder(reload, {"[main] Kestrovan Agent " + v + " reloaded", "[vpn] Found VPN config, starting",
                         "[vpn] VPN status: Starting -> Started"});

  // A restart: the same process runs its executable again, which starts from scratch with the stored
  // token and the kept configuration, and the tunnel comes back.
  mark = p.out().size();
  c1->Push(kTopic, "restart", PhxJson::object());
  ASSERT_EQ(told1.Until("Restarting"), (std::vector<std::string>{"Running", "Restarting"})) << Report(p);
  auto c2 = server.channel().WaitConnection(2, 60s);
  ASSERT_TRUE(c2) << Report(p);
  auto join2 = c2->WaitEvent("phx_join", 30s, kTopic);
  ASSERT_TRUE(join2) << Report(p);
  EXPECT_THAT(c2->Request()->target, HasSubstr("token=" + refreshed));
  EXPECT_TRUE(SentInOrder(Since(server.RequestTexts(), seen), {verify_refreshed}))
      << "a token was fetched again";
  StatusTold told2(c2, *join2);
  EXPECT_THAT(told2.Until("Running"), running) << Report(p);
  ASSERT_TRUE(p.WaitForOutput(kConnected, 60s, mark)) << Report(p) << vpn.Log();
  ExpectInOrder(ParseProgramLog(p.out().substr(mark)).lines,
                {"[agent] Got restart command", "[main] Kestrovan Agent " + v + " restarting",
                 "[vpn] OpenVPN stopped successfully", "[main] Kestrovan Agent " + v + " started",
                 "[main] Starting Service PID:" + std::to_string(p.pid()) +
                     " OS:linux ARCH:" + ProgramArch() + " PLATFORM:" + PlatformIn(p.out()) + " EUID:0",
                 "[vpn] Found VPN config, starting"});

  // The service stop takes the tunnel and the channel down and ends the process.
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(60s), 0) << Report(p);
  EXPECT_TRUE(c2->WaitClosed(30s));
  std::vector<pid_t> clients = OpenVPNPids(p.out());
  ASSERT_EQ(clients.size(), 3u) << p.out();
  for (pid_t c : clients) EXPECT_NE(::kill(c, 0), 0) << "OpenVPN " << c << " outlived the agent";
  ExpectInOrder(ParseProgramLog(p.out()).lines,
                {"[main] Stop Kestrovan Agent", "[vpn] OpenVPN stopped successfully",
                 "[main] Kestrovan Agent " + v + " stopped"});
}

}  // namespace
}  // namespace orvidel::rt
