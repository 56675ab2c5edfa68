// The console as a user sees it: the built program, run as a child with its own directories, connected to a
// test server (token API and control channel on loopback, with the "fake" OpenVPN emulator behind a stand-in
// executable) or not connected at all, and its pages driven by headless Chromium (Debian's chromium through
// npm playwright-core). The browser script checks texts, classes, tokens and refusals, and leaves
// screenshots at a wide and a narrow window in <build>/screenshots for a look by eye.

#include "console_rig.h"
#include "support/net_peers.h"
#include "support/phx_server.h"

namespace orvidel::testing {
namespace {

using namespace std::chrono_literals;

const char kToken[] = "aa.bb.cccccccccccccccccccccccccccccccccccccccc";

class ConsoleInBrowser : public BrowserTest {
 protected:
  std::string BaseConfig(const std::string& serverUrl) const {
    return "listen-port = " + std::to_string(port_) + "\nserver-url = \"" + serverUrl +
           "\"\nsec-code = \"123456\"\n";
  }
  RunResult Browse(const std::string& scenario) { return BrowserTest::Browse("console_check.cjs", scenario); }
};

TEST_F(ConsoleInBrowser, ConnectedToTheServerWithTheTunnelUp) {
  PhxServer server;
  PhxScript script;
  script.join_response = {{"id", 42},
                          {"name", "pc-42"},
                          {"token", kToken},
                          {"server_version", "3.1.0"},
                          {"agent_version", "1.0.0"}};
  script.pushes["get_vpn_config"] = {PhxReply::kOk, "client\nremote 127.0.0.1 1194\n"};
  server.SetScript(script);
  server.SetHttpHandler([](const PhxHttpRequest& r) {
    PhxHttpAnswer a;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = r.target.find("/verify") != std::string::npos ? "{\"status\":\"ok\"}"
                                                           : std::string("{\"token\":\"") + kToken + "\"}";
    return a;
  });
  AgentProcess agent(tmp, BaseConfig("http://127.0.0.1:" + std::to_string(server.port())) +
                              "openvpn-executable = \"" + StandInOpenVPN() + "\"\n");
  ASSERT_TRUE(ConsoleUp(agent));
  ASSERT_TRUE(agent.WaitFor("[vpn] Starting fake management interface emulator", 60s)) << agent.Output();

  RunResult r = Browse("connected");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(agent.Stop(), 0) << agent.Output();
}

TEST_F(ConsoleInBrowser, NotConnectedToAnyServer) {
  RefusingPort refusing;
  AgentProcess agent(tmp, BaseConfig("http://127.0.0.1:" + std::to_string(refusing.port())));
  ASSERT_TRUE(ConsoleUp(agent));

  RunResult r = Browse("disconnected");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(agent.Stop(), 0) << agent.Output();
  // The browser's requests are in the request log; its polling-free page loads each once.
  EXPECT_NE(agent.Output().find("GET /static/css/vendor.css 200"), std::string::npos);
}

}  // namespace
}  // namespace orvidel::testing
