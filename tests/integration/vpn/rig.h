#pragma once

// What the VPN integration tests share: the settings of a freshly started agent whose directories lie in a
// temporary directory, its store, a manager with its request loop, and small process helpers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "bound_settings.h"
#include "config/config.h"
#include "state/state.h"
#include "store/store.h"
#include "support/log_capture.h"
#include "support/net_peers.h"
#include "support/settings.h"
#include "support/support.h"
#include "vpn/vpnmanager.h"

namespace vpntest {

using namespace std::chrono_literals;
namespace config = orvidel::config;

inline void SetText(const std::string& key, const std::string& value) {
  config::SetString(key, value, config::Source::Runtime, config::kPriorityRuntime);
}
inline void SetInt(const std::string& key, int64_t value) {
  config::SetInt64(key, value, config::Source::Runtime, config::kPriorityRuntime);
}

using orvidel::testing::RefusingPort;

// Signals one process. A pid of 0 or less would reach a whole group or every process, so it is refused.
inline bool KillPid(pid_t pid, int sig) {
  EXPECT_GT(pid, 0) << "refusing to signal pid " << pid;
  return pid > 0 && ::kill(pid, sig) == 0;
}
inline bool Alive(pid_t pid) {
  return KillPid(pid, 0);
}

// A process the test starts itself, killed and reaped when the object goes.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::closefrom(3);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !reaped_) {
      KillPid(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Whether the process has ended within the time (and reaps it).
  bool Ended(std::chrono::milliseconds timeout = 10s) {
    return orvidel::testing::Eventually(
        [&] {
          int st;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          reaped_ = true;
          status_ = st;
          return true;
        },
        timeout);
  }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

using orvidel::testing::Eventually;

struct RigOptions {
  double speed = 10;       // of the manager's clock
  int managementPort = 0;  // 0: a port that refuses every connection
  // Changes the manager's options before it is made (a setting that fails, say).
  std::function<void(orvidel::vpn::Options&)> adjust = nullptr;
};

// A manager as the program makes it, over settings initialised from scratch.
class Rig {
 public:
  explicit Rig(RigOptions o = {}) : clock(std::make_shared<orvidel::base::TestClock>(o.speed)) {
    auto init = orvidel::testing::FreshSettings(orvidel::testing::SettingsInputs(dir));
    EXPECT_TRUE(init.err.ok()) << init.err.message();
    data = dir / "data";
    ovpn = config::OpenvpnConfig();
    state = std::make_shared<orvidel::state::State>("pc");
    orvidel::store::Store::OpenError failure;
    store = orvidel::store::Store::OpenFile(config::StoreFile(), logger, 1s, &failure);
    EXPECT_TRUE(store) << failure.err.message();
    orvidel::vpn::Options opts = orvidel::vpn::DefaultOptions(orvidel::VpnSettings());
    opts.clock = clock;
    opts.management.clock = clock;
    managementPort = o.managementPort ? o.managementPort : refusing.port();
    opts.management.port = managementPort;
    if (o.adjust) o.adjust(opts);
    vpn = orvidel::vpn::NewVPNManager(logger, state, store, opts);
  }

  ~Rig() {
    End();
    // Monitor, management and emulator tasks let go of the manager when they end.
    bool alone = Eventually([&] { return vpn.use_count() == 1; }, 60s);
    EXPECT_TRUE(alone) << "a task of the manager is still running\n" << log.Text();
    if (store) store->Close();
    if (::testing::Test::HasFailure()) std::cerr << "---- log ----\n" << log.Text();
  }

  // Starts the request loop the way the program does: from a task that has SIGINT and SIGTERM blocked.
  void Run() {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    loop = std::thread([v = vpn] { v->Run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  void End() {
    if (loop.joinable()) {
      vpn->End();
      loop.join();
    }
  }

  // The pid of the next start at or after `from` that got as far as "Started", or -1.
  pid_t WaitStarted(std::size_t from = 0, std::chrono::milliseconds timeout = 30s) {
    long at = log.WaitFor("[vpn] Started OpenVPN, pid is ", timeout, from);
    if (at < 0) return -1;
    if (log.WaitFor(" -> Started", timeout, static_cast<std::size_t>(at)) < 0) return -1;
    std::string line = log.Lines().at(static_cast<std::size_t>(at));
    return static_cast<pid_t>(std::stol(line.substr(line.rfind(' ') + 1)));
  }
  // The index of the line at or after `from` that is exactly `line`, or -1.
  long FindExact(const std::string& line, std::size_t from = 0) {
    auto lines = log.Lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i] == line) return static_cast<long>(i);
    }
    return -1;
  }
  // Whether the lines appear in this order from `from` on (each a part of its line).
  ::testing::AssertionResult InOrder(const std::vector<std::string>& parts, std::size_t from = 0) {
    return log.InOrder(parts, from);
  }

  orvidel::testing::TempDir dir;
  orvidel::testing::LogCapture log;
  orvidel::base::Logger logger{log};
  std::shared_ptr<orvidel::base::TestClock> clock;
  RefusingPort refusing;
  int managementPort = 0;
  std::string data, ovpn;
  std::shared_ptr<orvidel::state::State> state;
  std::shared_ptr<orvidel::store::Store> store;
  std::shared_ptr<orvidel::vpn::VPNManager> vpn;
  std::thread loop;
};

// The stand-in for OpenVPN under the name "openvpn" in a directory of the rig (its short name is then
// "openvpn", like the real one's).
inline std::string StubAt(const Rig& rig, const std::string& subdir) {
  std::filesystem::create_directories(rig.dir / subdir);
  std::string path = rig.dir / (subdir + "/openvpn");
  std::filesystem::create_symlink(VPN_STUB, path);
  return path;
}

}  // namespace vpntest
