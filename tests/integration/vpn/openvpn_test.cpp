// The manager with a real OpenVPN client against a real OpenVPN server, peer to peer over loopback with a
// null device, each test in a network namespace of its own (so port 7474 is free and its own).
#include "base/text.h"
#include "rig.h"
#include "support/netns.h"
#include "support/openvpn_peer.h"
#include "vpn/child.h"
#include "vpn/management.h"
#include "vpn/proc.h"

using namespace vpntest;
using orvidel::testing::WriteFile;
using orvidel::vpn::Status;

namespace {

constexpr int kServerPort = 11940;

// A rig whose manager runs the real client on the real clock with the default management address.
struct Pair {
  Pair() : rig({.speed = 1, .managementPort = 7474}), server(rig.dir.path(), kServerPort) {
    auto exe = orvidel::vpn::LookPath("openvpn");
    EXPECT_TRUE(exe.ok()) << exe.error().message();
    SetText("OpenvpnExecutable", "openvpn");
    SetText("OpenvpnHost", "127.0.0.1");
    SetInt("OpenvpnPort", kServerPort);
  }
  ~Pair() {
    if (::testing::Test::HasFailure()) std::cerr << "---- server ----\n" << server.Log();
  }
  bool Connected(std::chrono::milliseconds timeout = 30s) {
    return Eventually([&] { return rig.state->GetVpnState().Connected; }, timeout);
  }
  std::string ClientConfig() const { return server.ClientConfig(); }
  Rig rig;
  orvidel::testing::OpenVPNPeer server;
};

}  // namespace

TEST(OpenVPNPair, ConnectsReportsAndStopsThroughManagement) {
  if (!orvidel::testing::InOwnNetworkNamespace()) return;
  Pair p;
  Rig& rig = p.rig;
  auto written = rig.vpn->UpdateConfig(p.ClientConfig());
  EXPECT_TRUE(written.value_or(false));
  EXPECT_TRUE(written.ok()) << written.error().message();
  EXPECT_FALSE(rig.vpn->UpdateConfig(p.ClientConfig()).value_or(true));
  ASSERT_TRUE(rig.vpn->ConfigExists());

  rig.Run();  // the kept configuration starts at once
  pid_t pid = rig.WaitStarted();
  ASSERT_GT(pid, 0);
  EXPECT_GE(rig.log.Find("[vpn] Found VPN config, starting"), 0);
  auto cmdline = orvidel::vpn::ProcessArguments(pid);
  ASSERT_TRUE(cmdline.ok());
  EXPECT_EQ(*cmdline, (std::vector<std::string>{
                          "openvpn", "--remote", "127.0.0.1", "--config", rig.ovpn, "--status",
                          rig.data + "/openvpn.status", "--status-version", "2", "--management", "127.0.0.1",
                          "7474", rig.data + "/management.pw", "--rport", std::to_string(kServerPort)}));
  EXPECT_EQ(rig.store->GetOpenVPNProcessName().value_or(""), "openvpn");
  EXPECT_EQ(rig.store->GetOpenVPNProcessPid().value_or(0), pid);

  ASSERT_GE(rig.log.WaitFor("[vpn] Password accepted"), 0);
  ASSERT_TRUE(p.Connected());
  auto v = rig.state->GetVpnState();
  EXPECT_TRUE(v.Running);
  EXPECT_EQ(v.State, "CONNECTED");
  EXPECT_EQ(v.Description, "SUCCESS");
  EXPECT_EQ(v.AdapterIp, "10.8.0.2");
  EXPECT_EQ(v.RemoteIp, "127.0.0.1");
  EXPECT_EQ(v.RemotePort, kServerPort);
  EXPECT_GT(v.StateUpdated.time_since_epoch().count(), 0);
  // Byte counts every 5 seconds, growing with the pings.
  ASSERT_TRUE(Eventually([&] { return rig.state->GetVpnState().BytesIn > 0; }, 20s));
  int64_t in = rig.state->GetVpnState().BytesIn;
  ASSERT_TRUE(Eventually([&] { return rig.state->GetVpnState().BytesIn > in; }, 20s));
  EXPECT_GT(rig.state->GetVpnState().BytesOut, 0);
  EXPECT_TRUE(rig.InOrder({"[vpn] Connected to OpenVPN management interface",
                           "[vpn] Sending password to OpenVPN management interface",
                           "[vpn] Password accepted", "[vpn] OpenVPN Management Interface Version: 5",
                           "[vpn] Enabled state messages", "[vpn] Enabled bytecount messages"}));
  // The tunnel may come up before or after the byte counts are enabled, whichever OpenVPN gets to first.
  EXPECT_TRUE(
      rig.InOrder({"[vpn] Enabled state messages", "[vpn] VPN state changed: {Running:true Connected:true"}));
  // OpenVPN's own output, one log line per line it wrote.
  long done = rig.log.Find("Initialization Sequence Completed");
  ASSERT_GE(done, 0);
  EXPECT_EQ(rig.log.Lines().at(static_cast<std::size_t>(done)).rfind("[VPN] ", 0), 0u);

  std::size_t mark = rig.log.Size();
  rig.End();
  EXPECT_TRUE(rig.InOrder({"[vpn] Stopping OpenVPN", "[vpn] VPN status: Started -> Stopping",
                           "[vpn] Sending SIGTERM to OpenVPN management interface",
                           "[vpn] OpenVPN ended normally", "[vpn] Clearing OpenVPN process info",
                           "[vpn] VPN status: Stopping -> Stopped", "[vpn] OpenVPN stopped successfully"},
                          mark));
  // The reply comes in the management task, beside the monitor's lines.
  EXPECT_GE(rig.log.Find("[vpn] Successfully sent SIGTERM to OpenVPN", mark), 0);
  EXPECT_EQ(rig.log.Count("SIGINT"), 0u);
  EXPECT_FALSE(rig.store->GetOpenVPNProcessPid().ok());
  EXPECT_FALSE(rig.store->GetOpenVPNProcessName().ok());
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
  EXPECT_EQ(rig.vpn->GetStatus(), Status::Stopped);
  v = rig.state->GetVpnState();
  EXPECT_FALSE(v.Running);
  EXPECT_EQ(v.State, "EXITING");  // the last notification before the end
  EXPECT_EQ(v.RemotePort, kServerPort);
}

TEST(OpenVPNPair, KilledFromOutsideIsRestartedAfterOneSecond) {
  if (!orvidel::testing::InOwnNetworkNamespace()) return;
  Pair p;
  Rig& rig = p.rig;
  auto written = rig.vpn->UpdateConfig(p.ClientConfig());
  ASSERT_TRUE(written.ok()) << written.error().message();
  rig.Run();
  pid_t first = rig.WaitStarted();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(p.Connected());
  std::size_t mark = rig.log.Size();
  ASSERT_TRUE(KillPid(first, SIGKILL));
  pid_t second = rig.WaitStarted(mark);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(rig.InOrder(
      {"[vpn] OpenVPN ended with error: signal: killed", "[vpn] Clearing OpenVPN process info",
       "[vpn] VPN status: Started -> Stopped", "[vpn] Waiting 1 seconds before restarting OpenVPN",
       "[vpn] Restarting OpenVPN process", "[vpn] Started OpenVPN, pid is " + std::to_string(second)},
      mark));
  EXPECT_EQ(rig.store->GetOpenVPNProcessPid().value_or(0), second);
  // The new process may miss the management port once while the old one's is released; it gets there.
  // The server may still hold the killed peer for a while, and the client then tries its handshake again.
  ASSERT_GE(rig.log.WaitFor("[vpn] Password accepted", 60s, mark), 0);
  ASSERT_TRUE(Eventually(
      [&] { return rig.log.Find("[vpn] VPN state changed: {Running:true Connected:true", mark) >= 0; }, 60s));
  rig.End();
  EXPECT_FALSE(Alive(second));
}

// OpenVPN's own answer to a wrong password, then the right one, with an interface held before connecting.
TEST(OpenVPNManagement, RealPasswordExchange) {
  if (!orvidel::testing::InOwnNetworkNamespace()) return;
  orvidel::testing::TempDir dir;
  WriteFile(dir / "pw", "right-password", 0600);
  Process ovpn({"openvpn", "--dev", "null", "--ifconfig-noexec", "--management", "127.0.0.1", "7474",
                dir / "pw", "--management-hold"},
               dir / "openvpn.log");
  orvidel::testing::LogCapture log;
  orvidel::base::Logger logger(log);
  auto state = std::make_shared<orvidel::state::State>("pc");
  orvidel::vpn::ManagementOptions o;
  o.clock = std::make_shared<orvidel::base::TestClock>(5.0);
  auto m = std::make_shared<orvidel::vpn::Management>(logger, state, o);
  m->manage("wrong-password", [] { return true; });
  EXPECT_TRUE(Eventually([&] { return log.Count("[vpn] Password rejected") == 1; }));
  EXPECT_GE(log.Find("[vpn] Error checking for password prompt: password rejected"), 0) << log.Text();

  std::size_t mark = log.Size();
  std::thread task([&] { m->manage("right-password", [] { return true; }); });
  ASSERT_GE(log.WaitFor("[vpn] Enabled bytecount messages", 30s, mark), 0) << log.Text();
  EXPECT_GE(log.Find("[vpn] MGMT: >HOLD:Waiting for hold release:0", mark), 0);
  EXPECT_GE(log.Find("[vpn] VPN state changed:", mark), 0);
  orvidel::testing::LogCapture* logp = &log;
  ASSERT_TRUE(m->SendManagementCommand("signal SIGTERM", [logp](const std::string& reply) {
                 orvidel::base::Logger(*logp).Print("reply: " + reply);
               }).ok());
  task.join();
  EXPECT_GE(log.Find("reply: SUCCESS: signal SIGTERM thrown", mark), 0) << log.Text();
  EXPECT_GE(log.Find("[vpn] EOF from OpenVPN management interface", mark), 0);
  EXPECT_TRUE(ovpn.Ended());
  EXPECT_TRUE(Eventually([&] { return m.use_count() == 1; }));
}
