#pragma once

// What the console's browser tests share: the pinned browser driver, the built program run as a child with
// its own directories, and the run of a browser script (Debian's /usr/bin/chromium through npm
// playwright-core; no browser is ever downloaded).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/net_peers.h"
#include "support/support.h"

extern char** environ;

namespace orvidel::testing {

using namespace std::chrono_literals;

// Installs the pinned browser driver once per build tree; its node_modules directory, or the failure.
// Browser tests run side by side, so the install is serialised by a lock on the directory: a second test
// waits for the first install instead of racing it inside the same node_modules.
inline std::string NodeModules() {
  std::string dir = std::string(ORVIDEL_BINARY_DIR) + "/web-npm";
  ::mkdir(dir.c_str(), 0755);
  int lock = ::open((dir + "/.install-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return "cannot open " + dir + "/.install-lock";
  ::flock(lock, LOCK_EX);
  std::string result = dir + "/node_modules";
  if (!Exists(dir + "/node_modules/playwright-core/package.json")) {
    RunOptions opts;
    opts.timeout = 300s;
    auto r = Run({"npm", "install", "--no-save", "--no-audit", "--no-fund", "--no-package-lock", "--prefix",
                  dir, "playwright-core@1.66.0"},
                 opts);
    if (r.status != 0) result = "npm install failed: " + r.out + r.err;
  }
  ::close(lock);
  return result;
}

// The built program (or another executable, such as an installed copy) as a child with its configuration,
// data and log directories under dir, HOME and TMPDIR there too, its output in a file. It keeps its process
// id when it restarts or updates itself; ended with SIGTERM.
class AgentProcess {
 public:
  struct Options {
    std::string exe;                // default: the program under test
    std::vector<std::string> args;  // after the directory options
    std::vector<std::string> env;   // besides HOME, TMPDIR and PATH
  };

  AgentProcess(const TempDir& dir, const std::string& configText, Options o = {}) : log_(dir / "agent.out") {
    for (const char* d : {"conf", "tmp", "home"}) ::mkdir((dir / d).c_str(), 0700);
    WriteFile(dir / "conf/orvidel.conf", configText, 0600);
    std::vector<std::string> args = {o.exe.empty() ? ProgramPath() : o.exe,
                                     "--config-dir",
                                     dir / "conf",
                                     "--data-dir",
                                     dir / "data",
                                     "--log-dir",
                                     dir / "log"};
    args.insert(args.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = std::move(o.env);
    env.push_back("HOME=" + dir / "home");
    env.push_back("TMPDIR=" + dir / "tmp");
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~AgentProcess() { Stop(); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Output() const { return Exists(log_) ? ReadFile(log_) : ""; }
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 60s) {
    return Eventually([&] { return Output().find(text) != std::string::npos; }, limit);
  }
  // The exit status (after SIGTERM if it still runs), or -1 when it had to be killed.
  int Stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    return Wait(40s);
  }
  // The exit status once the program ends by itself within the limit; past it, it is killed and -1.
  int Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return status_;
    int st = 0;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(20ms);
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

// A browser test: skipped where the browser or Node.js is missing; a free console port, the screenshot
// directory (<build>/screenshots for this tree's own program, a folder in it named after the architecture
// for another, such as screenshots/386 for the 32-bit deliverable, so both sets can be laid side by side),
// and the run of a script under tests/e2e/console.
class BrowserTest : public ::testing::Test {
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
    if (ProgramPath() != NativeProgramPath()) {
      shots_ += "/" + ProgramArch();
      ::mkdir(shots_.c_str(), 0755);
    }
  }

  // Waits until the program's console takes connections. Its start line comes just before it listens,
  // from a task of its own, so the line alone does not mean that a page can be loaded.
  ::testing::AssertionResult ConsoleUp(AgentProcess& agent) {
    if (!agent.WaitFor("[web] Starting web server on 127.0.0.1:" + std::to_string(port_)) ||
        !WaitForPort(static_cast<uint16_t>(port_), 30s))
      return ::testing::AssertionFailure() << "the console never listened\n" << agent.Output();
    return ::testing::AssertionSuccess();
  }

  // Runs the script for a scenario with CONSOLE_URL, SCENARIO, SHOT_DIR and PROFILE_DIR set, the version
  // and debug flag that the pages show (PROGRAM_VERSION, PROGRAM_DEBUG "true" or "false"), and the extra
  // variables; its output for the report.
  RunResult Browse(const std::string& script, const std::string& scenario,
                   const std::map<std::string, std::string>& extra = {},
                   std::chrono::milliseconds limit = 120s) {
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
    env["PROGRAM_VERSION"] = ProgramVersion();
    env["PROGRAM_DEBUG"] = ProgramDebug() ? "true" : "false";
    for (const auto& [k, v] : extra) env[k] = v;
    RunOptions opts;
    opts.env = env;
    opts.timeout = limit;
    return orvidel::testing::Run({"node", "--test", SourceDir() + "/tests/e2e/console/" + script}, opts);
  }

  // A stand-in OpenVPN at a path with "fake" in it, so the program's management emulator takes the
  // dialogue's place; its path for the openvpn-executable setting.
  std::string StandInOpenVPN() {
    ::mkdir((tmp / "fake").c_str(), 0755);
    WriteFile(tmp / "fake/openvpn", "#!/bin/sh\nexec sleep 600\n", 0755);
    return tmp / "fake/openvpn";
  }

  TempDir tmp;
  std::string modules_, shots_;
  int port_ = 0;
};

}  // namespace orvidel::testing
