// First-time setup and the configuration pages as an operator uses them: the built program as a child, a
// test server on loopback for the token API and the control channel, and headless Chromium driving the
// pages (setup_config_check.cjs). Screenshots of every view land in <build>/screenshots.

#include <nlohmann/json.hpp>

#include "console_rig.h"
#include "support/net_peers.h"
#include "support/phx_server.h"

namespace orvidel::testing {
namespace {

const char kToken[] = "aa.bb.cccccccccccccccccccccccccccccccccccccccc";

using ConfigAndSetupInBrowser = BrowserTest;

TEST_F(ConfigAndSetupInBrowser, FirstTimeSetupFromTheRedirectToTheConnectedStatusPage) {
  PhxServer server;
  PhxScript script;
  script.join_response = {{"id", 42}, {"name", "pc-42"}, {"token", kToken}, {"server_version", "3.1.0"}};
  server.SetScript(script);
  // The right code gets a token; any other a refusal whose message tries to put markup into the page.
  server.SetHttpHandler([](const PhxHttpRequest& r) {
    PhxHttpAnswer a;
    a.headers = {{"Content-Type", "application/json"}};
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (r.target.find("/verify") != std::string::npos) {
      a.body = "{\"status\":\"ok\"}";
    } else if (body.is_object() && body.value("sec_code", "") == "right-code-1") {
      a.body = std::string("{\"token\":\"") + kToken + "\"}";
    } else {
      a.status = 403;
      a.body = R"({"status":"error","message":"<img src=x onerror=alert(1)> wrong code"})";
    }
    return a;
  });

  AgentProcess agent(tmp, "listen-port = " + std::to_string(port_) + "\n");
  ASSERT_TRUE(ConsoleUp(agent));
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  RunResult r = Browse("setup_config_check.cjs", "setup", {{"SERVER_HOST", host}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  EXPECT_EQ(ReadFile(tmp / "conf/orvidel.conf"),
            "listen-port = " + std::to_string(port_) + "\nserver-url = \"http://" + host + "\"\n");
  EXPECT_TRUE(agent.WaitFor("[agent] AgentToken is set and valid: aa.bb.cccccc...")) << agent.Output();
  EXPECT_EQ(agent.Output().find("right-code-1"), std::string::npos) << "the code is never logged";
  EXPECT_EQ(agent.Stop(), 0) << agent.Output();
}

TEST_F(ConfigAndSetupInBrowser, EditingSettingsWithLockedFieldsAndAKeptSecret) {
  RefusingPort refusing;
  AgentProcess agent(tmp,
                     "listen-port = " + std::to_string(port_) +
                         "\nopenvpn-port = 7777\nserver-url = \"http://127.0.0.1:" +
                         std::to_string(refusing.port()) + "\"\nsec-code = \"s3cr3t-code\"\n",
                     {.exe = {}, .args = {}, .env = {"ORVIDEL_OPENVPN_HOST=vpn.example"}});
  ASSERT_TRUE(ConsoleUp(agent));
  RunResult r = Browse("setup_config_check.cjs", "config", {{"CONFIG_FILE", tmp / "conf/orvidel.conf"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(agent.Output().find("[web] Saved config to " + tmp / "conf/orvidel.conf"), std::string::npos);
  EXPECT_EQ(agent.Stop(), 0) << agent.Output();
}

}  // namespace
}  // namespace orvidel::testing
