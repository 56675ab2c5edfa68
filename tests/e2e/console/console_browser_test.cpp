// The console as a user sees it: the built program, run as a child with its own directories, connected to a
// test server (token API and control channel on loopback, with the "fake" OpenVPN emulator behind a stand-in
// executable) or not connected at all, and its pages driven by headless Chromium (Debian's chromium through
// npm playwright-core). The browser script checks texts, classes, tokens and refusals, and leaves
// screenshots at a wide and a narrow window in <build>/screenshots for a look by eye.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/net_peers.h"
#include "support/phx_server.h"
#include "support/support.h"

extern char** environ;

namespace orvidel::testing {
namespace {

using namespace std::chrono_literals;

const char kToken[] = "aa.bb.cccccccccccccccccccccccccccccccccccccccc";

// Installs the pinned browser driver once per build tree (no browser is downloaded: the script launches
// Debian's /usr/bin/chromium).
std::string NodeModules() {
  std::string dir = std::string(ORVIDEL_BINARY_DIR) + "/web-npm";
  if (Exists(dir + "/node_modules/playwright-core/package.json")) return dir + "/node_modules";
  RunOptions opts;
  opts.timeout = 300s;
  auto r = Run({"npm", "install", "--no-save", "--no-audit", "--no-fund", "--no-package-lock", "--prefix",
                dir, "playwright-core@1.66.0"},
               opts);
  if (r.status != 0) return "npm install failed: " + r.out + r.err;
  return dir + "/node_modules";
}

// The built program as a child whose output goes to a file; ended with SIGTERM.
class Agent {
 public:
  Agent(const TempDir& dir, const std::string& configText) : log_(dir / "agent.out") {
    ::mkdir((dir / "conf").c_str(), 0700);
    WriteFile(dir / "conf/orvidel.conf", configText, 0600);
    std::vector<std::string> args = {ProgramPath(), "--config-dir",  dir / "conf",
                                     "--data-dir",  dir / "data",    "--log-dir",
                                     dir / "log",   "--program-dir", dir / "bin"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string home = "HOME=" + dir.path(), path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {home.data(), path.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
  }
  ~Agent() { Stop(); }
  std::string Output() const { return Exists(log_) ? ReadFile(log_) : ""; }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return Eventually([&] { return Output().find(text) != std::string::npos; }, limit);
  }
  // The exit status after SIGTERM, or -1 when it had to be killed.
  int Stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int st = 0;
    bool ended =
        orvidel::testing::Eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 40s, 20ms);
    if (ended) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return -1;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

class ConsoleInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Exists(ProgramPath())) GTEST_SKIP() << "the program is not built";
    if (!Exists("/usr/bin/chromium") || !HaveCommand("node") || !HaveCommand("npm"))
      GTEST_SKIP() << "chromium, node or npm is missing (scripts/setup.sh installs them)";
    modules_ = NodeModules();
    ASSERT_TRUE(Exists(modules_)) << modules_;
    port_ = FreePort();
    shots_ = std::string(ORVIDEL_BINARY_DIR) + "/screenshots";
    ::mkdir(shots_.c_str(), 0755);
  }

  std::string BaseConfig(const std::string& serverUrl) const {
    return "listen-port = " + std::to_string(port_) + "\nserver-url = \"" + serverUrl +
           "\"\nsec-code = \"123456\"\n";
  }

  // Runs the browser script for a scenario; its output for the report.
  RunResult Browse(const std::string& scenario) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["NODE_PATH"] = modules_;
    env["CONSOLE_URL"] = "http://127.0.0.1:" + std::to_string(port_);
    env["SCENARIO"] = scenario;
    env["SHOT_DIR"] = shots_;
    env["PROFILE_DIR"] = tmp / ("profile-" + scenario);
    RunOptions opts;
    opts.env = env;
    opts.timeout = 120s;
    return orvidel::testing::Run({"node", "--test", SourceDir() + "/tests/e2e/console/console_check.cjs"},
                                 opts);
  }

  TempDir tmp;
  std::string modules_, shots_;
  int port_ = 0;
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
  // A stand-in OpenVPN at a path with "fake" in it, so the emulator takes the management dialogue's place.
  ::mkdir((tmp / "fake").c_str(), 0755);
  WriteFile(tmp / "fake/openvpn", "#!/bin/sh\nexec sleep 600\n", 0755);

  Agent agent(tmp, BaseConfig("http://127.0.0.1:" + std::to_string(server.port())) +
                       "openvpn-executable = \"" + tmp / "fake/openvpn" + "\"\n");
  ASSERT_TRUE(agent.WaitFor("[web] Starting web server on 127.0.0.1:" + std::to_string(port_)))
      << agent.Output();
  ASSERT_TRUE(agent.WaitFor("[vpn] Starting fake management interface emulator", 60s)) << agent.Output();

  RunResult r = Browse("connected");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(agent.Stop(), 0) << agent.Output();
}

TEST_F(ConsoleInBrowser, NotConnectedToAnyServer) {
  RefusingPort refusing;
  Agent agent(tmp, BaseConfig("http://127.0.0.1:" + std::to_string(refusing.port())));
  ASSERT_TRUE(agent.WaitFor("[web] Starting web server on 127.0.0.1:" + std::to_string(port_)))
      << agent.Output();

  RunResult r = Browse("disconnected");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(agent.Stop(), 0) << agent.Output();
  // The browser's requests are in the request log; its polling-free page loads each once.
  EXPECT_NE(agent.Output().find("GET /static/css/vendor.css 200"), std::string::npos);
}

}  // namespace
}  // namespace orvidel::testing
