#pragma once

// What the agent tests share: a fake program that records its calls, a fake token API on the same port
// as the test Phoenix server (so one server address serves both, as the real server does), and an agent
// made as the program makes it, over settings initialised from scratch in a temporary directory.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/clock.h"
#include "base/log.h"
#include "bound_settings.h"
#include "config/config.h"
#include "program_interface.h"
#include "state/state.h"
#include "store/store.h"
#include "support/log_capture.h"
#include "support/net_peers.h"
#include "support/phx_server.h"
#include "support/settings.h"
#include "support/support.h"
#include "vpn/vpnmanager.h"

namespace orvidel::agent {

// The handlers that only the channel client calls, for the tests that run one without a connection.
struct AgentTestAccess {
  static void OnUpdate(Agent& agent, const Json& payload) { agent.onUpdate(payload); }
};

}  // namespace orvidel::agent

namespace agenttest {

using namespace std::chrono_literals;
namespace config = orvidel::config;
namespace base = orvidel::base;
using orvidel::agent::Json;
using orvidel::testing::PhxReply;
using orvidel::testing::PhxScript;

// A token of the server's form (three parts, the third long enough to show masked as "h.p.abcdef...").
inline std::string Token(const std::string& name) {
  return "h." + name + ".abcdefghijklmnopqrstuvwxyz0123456789";
}
inline std::string Masked(const std::string& name) {
  return "h." + name + ".abcdef...";
}

inline void SetText(const std::string& key, const std::string& value) {
  config::SetString(key, value, config::Source::Runtime, config::kPriorityRuntime);
}

using orvidel::testing::Eventually;

// The program as the agent sees it: scripted results, recorded calls.
class FakeProgram : public orvidel::ProgramInterface {
 public:
  base::Error Reload() override { return Call("Reload", reload_); }
  base::Error Restart() override { return Call("Restart", restart_); }
  base::Error Update() override { return Call("Update", update_); }
  std::pair<bool, std::optional<base::SemVer>> UpdatePossible() override {
    std::lock_guard lk(mu_);
    calls_.push_back("UpdatePossible");
    cv_.notify_all();
    return {possible_, std::nullopt};
  }

  // Runs at every call of Reload, Restart or Update, on the caller's task, before the result is given.
  void Hook(std::function<void(const std::string&)> hook) {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
  }

  void Script(const std::string& reload, const std::string& restart, const std::string& update,
              bool possible) {
    std::lock_guard lk(mu_);
    reload_ = reload.empty() ? base::Error() : base::Error(reload);
    restart_ = restart.empty() ? base::Error() : base::Error(restart);
    update_ = update.empty() ? base::Error() : base::Error(update);
    possible_ = possible;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int Count(const std::string& call) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  bool WaitCall(const std::string& call, int n = 1, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(
        lk, timeout, [&] { return static_cast<int>(std::count(calls_.begin(), calls_.end(), call)) >= n; });
  }

 private:
  base::Error Call(const std::string& name, const base::Error& result) {
    std::function<void(const std::string&)> hook;
    base::Error r;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(name);
      cv_.notify_all();
      hook = hook_;
      r = result;
    }
    if (hook) hook(name);
    return r;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  base::Error reload_, restart_, update_;
  bool possible_ = false;
  std::function<void(const std::string&)> hook_;
};

// The server's token API: it hands out `issue` for a token request and confirms the tokens it knows.
class FakeApi {
 public:
  struct Seen {
    std::string target;
    std::map<std::string, std::string> headers;
    Json body;
  };

  orvidel::testing::PhxHttpAnswer Serve(const orvidel::testing::PhxHttpRequest& r) {
    Json body = Json::parse(r.body, nullptr, false);
    std::unique_lock lk(mu_);
    seen_.push_back({r.target, r.headers, body});
    cv_.notify_all();
    if (r.target.rfind("/api/agent/verify", 0) == 0) {
      cv_.wait(lk, [&] { return !holdVerify_ || released_; });
      if (verifyStatus_ != 200) return {verifyStatus_, {}, "unavailable"};
      bool known = body.is_object() && body["agent_token"].is_string() &&
                   valid_.count(body["agent_token"].get<std::string>()) > 0;
      return {200, {{"Content-Type", "application/json"}}, Json{{"status", known ? "ok" : "invalid"}}.dump()};
    }
    if (r.target.rfind("/api/agent/token", 0) == 0) {
      if (issue_.empty()) return {403, {}, Json{{"status", "error"}, {"message", "unknown computer"}}.dump()};
      valid_.insert(issue_);
      return {200, {{"Content-Type", "application/json"}}, Json{{"token", issue_}}.dump()};
    }
    return {404, {}, "404 page not found\n"};
  }

  void Valid(const std::string& token) {
    std::lock_guard lk(mu_);
    valid_.insert(token);
  }
  void Issue(const std::string& token) {
    std::lock_guard lk(mu_);
    issue_ = token;
  }
  void VerifyStatus(int status) {
    std::lock_guard lk(mu_);
    verifyStatus_ = status;
  }
  void HoldVerify() {
    std::lock_guard lk(mu_);
    holdVerify_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  bool WaitRequest(const std::string& prefix, int n = 1, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      int k = 0;
      for (const auto& s : seen_) k += s.target.rfind(prefix, 0) == 0;
      return k >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::set<std::string> valid_;
  std::string issue_;
  int verifyStatus_ = 200;
  bool holdVerify_ = false;
  bool released_ = false;
};

// A log capture that lives as long as the process: a socket's last lines may come after its test.
inline orvidel::testing::LogCapture& KeptLog() {
  static auto* kept = new std::vector<std::unique_ptr<orvidel::testing::LogCapture>>;
  static std::mutex mu;
  std::lock_guard lk(mu);
  kept->push_back(std::make_unique<orvidel::testing::LogCapture>());
  return *kept->back();
}

using orvidel::testing::RefusingPort;

// A stand-in for OpenVPN in a directory named "fake", so the VPN manager runs its emulator instead of the
// management dialogue; it runs until a signal ends it.
inline std::string FakeOpenvpn(const orvidel::testing::TempDir& dir) {
  std::filesystem::create_directories(dir / "fake");
  std::string path = dir / "fake/openvpn";
  orvidel::testing::WriteFile(path, "#!/bin/sh\nexec sleep 600\n", 0755);
  return path;
}

struct RigOptions {
  // A push left unanswered when a test ends keeps the agent until its time-out.
  RigOptions() { agent.pushTimeout = 2s; }
  // The token check's clock runs this much faster than real time.
  double checkSpeed = 1;
  // A path for OpenvpnExecutable; empty: none, so VPN starts only log that there is nothing to start.
  std::string openvpn;
  orvidel::agent::Options agent;
};

// An agent with its state, store and VPN manager as one program start makes them, pointed at the test
// server. Nothing runs until Run.
class Rig {
 public:
  explicit Rig(RigOptions o = {}) : opts(std::move(o)) {
    auto init = orvidel::testing::FreshSettings(orvidel::testing::SettingsInputs(dir));
    EXPECT_TRUE(init.err.ok()) << init.err.message();
    SetText("ServerUrl", server.Address(""));
    if (!opts.openvpn.empty()) SetText("OpenvpnExecutable", opts.openvpn);
    server.SetHttpHandler([a = api](const orvidel::testing::PhxHttpRequest& r) { return a->Serve(r); });

    state = std::make_shared<orvidel::state::State>("pc");
    state->SetProgramStatus(orvidel::state::ProgramStatus::Running);
    orvidel::store::Store::OpenError failure;
    store = orvidel::store::Store::OpenFile(config::StoreFile(), logger, 1s, &failure);
    EXPECT_TRUE(store) << failure.err.message();
    vpn = orvidel::vpn::NewVPNManager(logger, state, store, orvidel::VpnSettings());
    if (!opts.agent.clock) opts.agent.clock = std::make_shared<base::TestClock>(opts.checkSpeed);
    agent = orvidel::agent::NewAgent(prg, logger, state, store, vpn, orvidel::AgentSettings(), opts.agent);
  }

  ~Rig() {
    api->Release();
    Stop();
    if (vpnLoop.joinable()) {
      vpn->End();
      vpnLoop.join();
    }
    // The token check, the handler tasks and the VPN manager's tasks let go of what they hold when they end;
    // none of them may outlive the settings of this test.
    EXPECT_TRUE(Eventually([&] { return agent.use_count() == 1; }, 60s)) << "an agent task still runs";
    EXPECT_TRUE(Eventually([&] { return vpn.use_count() <= 2; }, 60s)) << "a VPN task still runs";
    if (store) store->Close();
    if (::testing::Test::HasFailure()) std::cerr << "---- log ----\n" << log.Text();
  }

  // Starts the loops the way the program does (the VPN manager's first): from a task that has SIGINT and
  // SIGTERM blocked.
  void Run() {
    RunVpn();
    RunAgent();
  }
  void RunVpn() {
    vpnLoop = Blocked([v = vpn] { v->Run(); });
  }
  void RunAgent() {
    loop = Blocked([a = agent] { a->Run(); });
  }
  void Stop() {
    agent->Stop();
    if (loop.joinable()) loop.join();
  }

  // Runs with a stored token that the server confirms, and waits for the join.
  std::shared_ptr<orvidel::testing::PhxConnection> RunJoined(const std::string& token = Token("a"),
                                                             bool vpnToo = true) {
    EXPECT_FALSE(store->SetAgentToken(token));
    api->Valid(token);
    if (vpnToo) RunVpn();
    RunAgent();
    auto c = server.WaitConnection(0);
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_TRUE(c->WaitEvent("phx_join"));
    }
    EXPECT_TRUE(Eventually([&] { return agent->GetStatus() == orvidel::agent::StatusConnected; }));
    return c;
  }

  // The index of the first line at or after `from` that is exactly `line`, or -1.
  long FindExact(const std::string& line, std::size_t from = 0) {
    auto lines = log.Lines();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i] == line) return static_cast<long>(i);
    return -1;
  }
  long WaitExact(const std::string& line, std::chrono::milliseconds timeout = 30s) {
    long at = -1;
    Eventually([&] { return (at = FindExact(line)) >= 0; }, timeout);
    return at;
  }
  // Whether the lines appear in this order (each a part of its line).
  ::testing::AssertionResult InOrder(const std::vector<std::string>& parts, std::size_t from = 0) {
    return log.InOrder(parts, from);
  }

  static std::thread Blocked(std::function<void()> fn) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::thread t(std::move(fn));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
  }

  RigOptions opts;
  orvidel::testing::TempDir dir;
  orvidel::testing::LogCapture& log = KeptLog();
  base::Logger logger{log};
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  orvidel::testing::PhxServer server;
  std::shared_ptr<FakeProgram> prg = std::make_shared<FakeProgram>();
  std::shared_ptr<orvidel::state::State> state;
  std::shared_ptr<orvidel::store::Store> store;
  std::shared_ptr<orvidel::vpn::VPNManager> vpn;
  std::shared_ptr<orvidel::agent::Agent> agent;
  std::thread loop, vpnLoop;
};

}  // namespace agenttest
