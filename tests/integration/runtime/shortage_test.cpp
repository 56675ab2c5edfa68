// The program under test when it runs out of descriptors, as it does under systemd's soft limit of 1024
// with the console flooded: its outgoing connection to the server, the restart of OpenVPN and the
// management dialogue each fail as errors of their own, the agent runs on, and everything comes back once
// descriptors can be had again. Run against a test Kestrovan Server and a real OpenVPN server, in a network
// namespace of its own (OpenVPN's management port is fixed).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "agent_server.h"
#include "rt.h"
#include "support/descriptors.h"
#include "support/netns.h"
#include "support/openvpn_peer.h"
#include "support/support.h"

namespace orvidel::rt {
namespace {

using orvidel::testing::DescriptorShortage;

constexpr uint16_t kVpnPort = 11942;
const char kConnected[] = "[vpn] VPN state changed: {Running:true Connected:true";
const char kTopic[] = "agent:control";
const char kNoDescriptor[] = "too many open files";

std::string Report(Process& p) {
  p.WaitForOutput("\n[nothing]", 500ms);
  return p.out() + p.err();
}

// The OpenVPN client that the agent runs now, or -1: its child named "openvpn". (One that the agent
// started may have ended on its own since, when it found the management port still held.)
pid_t LiveOpenVPN(pid_t agent) {
  pid_t found = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");  // a process that has just gone reads as nothing
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    if (stat.substr(open + 1, close - open - 1) != "openvpn") continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == agent && state != 'Z') found = std::stoi(name);
  }
  return found;
}

// The line of the output at or after `from` that holds the text, without its date ("" when none does).
std::string LineWith(const std::string& out, const std::string& text, std::size_t from) {
  for (const std::string& line : ParseProgramLog(out.substr(from)).lines) {
    if (line.find(text) != std::string::npos) return line;
  }
  return "";
}

TEST(ProgramShortage, WithoutDescriptorsEachStepFailsAloneAndEverythingComesBackWithThem) {
  if (!orvidel::testing::ProgramCanRunShort()) {
    GTEST_SKIP() << "the program under test links UBSan, which cannot check types without descriptors";
  }
  if (!orvidel::testing::InOwnNetworkNamespace()) return;
  orvidel::testing::TempDir tmp;
  ::mkdir((tmp / "vpn").c_str(), 0700);
  orvidel::testing::OpenVPNPeer vpn(tmp / "vpn", kVpnPort);
  AgentServer server("aa.bb." + std::string(40, 'c'));
  orvidel::testing::PhxScript script;
  script.join_response = {{"id", 42}, {"name", "kestrovan-pc"}};
  script.pushes["get_vpn_config"] = {orvidel::testing::PhxReply::kOk, vpn.ClientConfig()};
  server.channel().SetScript(script);

  SpawnOptions o;
  o.env = {"HOME=" + tmp / "home", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  Process p(
      orvidel::testing::ProgramPath(),
      {"--config-dir", tmp / "conf", "--data-dir", tmp / "data", "--log-dir", tmp / "log", "--listen-port",
       std::to_string(FreeLoopbackPort()), "--server-url", server.Address(), "--sec-code", "123456",
       "--openvpn-host", "127.0.0.1", "--openvpn-port", std::to_string(kVpnPort)},
      o);
  if (::testing::Test::HasFailure()) return;
  auto c0 = server.channel().WaitConnection(0, 60s);
  ASSERT_TRUE(c0) << Report(p);
  ASSERT_TRUE(p.WaitForOutput(kConnected, 60s)) << Report(p) << vpn.Log();

  // No descriptor to be had: the server drops the channel and OpenVPN ends. The dial to the server and
  // the restart of OpenVPN both fail, again and again, and the agent runs on.
  std::size_t mark = p.out().size();
  DescriptorShortage shortage(p.pid());
  shortage.Take();
  c0->Drop();
  pid_t client = LiveOpenVPN(p.pid());
  ASSERT_GT(client, 0) << Report(p);
  ASSERT_EQ(::kill(client, SIGKILL), 0) << Report(p);
  ASSERT_TRUE(p.WaitForOutput("[vpn] Waiting 2 seconds before restarting OpenVPN", 60s, mark)) << Report(p);
  ASSERT_TRUE(p.WaitForOutput(kNoDescriptor, 30s, mark)) << Report(p);
  EXPECT_THAT(LineWith(p.out(), "Connection error: ", mark), ::testing::HasSubstr(kNoDescriptor))
      << Report(p);
  EXPECT_THAT(LineWith(p.out(), "[vpn] VPN status: Starting -> Stopped", mark), ::testing::Not(""));
  EXPECT_TRUE(p.Alive()) << Report(p);

  // Descriptors again: the channel comes back, and OpenVPN starts again (at the next step of the back-off,
  // or when the agent's join hands over the configuration, whichever comes first).
  shortage.Restore();
  auto c1 = server.channel().WaitConnection(1, 60s);
  ASSERT_TRUE(c1) << Report(p);
  ASSERT_TRUE(c1->WaitEvent("phx_join", 30s, kTopic)) << Report(p);
  ASSERT_TRUE(p.WaitForOutput(kConnected, 120s, mark)) << Report(p) << vpn.Log();

  // OpenVPN ends once more, and the shortage comes right after its restart: the management dialogue's
  // first attempt, a second after the start, finds no descriptor, and a later one connects once there is
  // one again.
  std::size_t again = p.out().size();
  ASSERT_TRUE(orvidel::testing::Eventually([&] { return (client = LiveOpenVPN(p.pid())) > 0; }, 60s))
      << Report(p);
  ASSERT_EQ(::kill(client, SIGKILL), 0) << Report(p);
  ASSERT_TRUE(p.WaitForOutput("[vpn] Started OpenVPN, pid is ", 120s, again)) << Report(p);
  shortage.Take();
  // (An attempt that came before the shortage, when OpenVPN did not listen yet, was refused instead.)
  ASSERT_TRUE(
      p.WaitForOutput("[vpn] Error connecting to OpenVPN management interface: dial tcp 127.0.0.1:7474: "
                      "socket: too many open files",
                      30s, again))
      << Report(p);
  shortage.Restore();
  ASSERT_TRUE(p.WaitForOutput(kConnected, 60s, again)) << Report(p) << vpn.Log();
  EXPECT_TRUE(p.Alive()) << Report(p);

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(60s), 0) << Report(p);
  EXPECT_EQ(p.err().find("panic"), std::string::npos) << p.err();
}

}  // namespace
}  // namespace orvidel::rt
