#pragma once

// One console on loopback, in-process, with stand-ins for the program and the agent, a real store in a
// temporary directory, shrunk time limits and a captured log; plus a raw HTTP client for byte-exact
// exchanges. Exits the console asks for are recorded instead of ending the test process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/api.h"
#include "base/text.h"
#include "config/config.h"
#include "config/testing.h"
#include "store/store.h"
#include "support/log_capture.h"
#include "support/net_peers.h"
#include "support/support.h"
#include "web/server.h"

namespace orvidel::webtest {

using namespace std::chrono_literals;

class FakeProgram final : public ProgramInterface {
 public:
  base::Error Reload() override {
    ++reloads;
    return {};
  }
  base::Error Restart() override {
    ++restarts;
    return {};
  }
  base::Error Update() override {
    ++updates;
    return base::Error("update not possible");
  }
  std::pair<bool, std::optional<base::SemVer>> UpdatePossible() override { return {false, std::nullopt}; }
  std::atomic<int> reloads{0}, restarts{0}, updates{0};
};

// The agent's connection state is scripted; its address parsing and token requests are the real ones.
class FakeAgent final : public web::AgentLink {
 public:
  bool HasMinimumConnectionInformation() const override { return minimum.load(); }
  void CheckConnection() override { ++checks; }
  base::Result<boost::urls::url> ParseServerUrl(std::string_view serverUrl) const override {
    return agent::ParseServerUrl(serverUrl);
  }
  base::Result<std::string> GetAgentToken(const std::string& serverUrl, const std::string& secCode,
                                          const std::string& siteToken, const std::string& computerName,
                                          std::chrono::milliseconds timeout) override {
    tokenTimeout = timeout;
    agent::RequestOptions ro;
    ro.timeout = timeout;
    return agent::GetAgentToken(serverUrl, secCode, siteToken, computerName, ro);
  }
  std::atomic<bool> minimum{true};
  std::atomic<int> checks{0};
  std::atomic<std::chrono::milliseconds> tokenTimeout{std::chrono::milliseconds(0)};
};

// A raw answer, split.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::vector<std::string> setCookies;
  std::string body;
  std::string raw;
};

inline Answer ParseAnswer(const std::string& raw) {
  Answer a;
  a.raw = raw;
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::string head = raw.substr(0, end);
  a.body = raw.substr(end + 4);
  std::size_t sp = head.find(' ');
  if (sp != std::string::npos) a.status = std::atoi(head.c_str() + sp + 1);
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = orvidel::base::Lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers[name] = value;
      if (name == "set-cookie") a.setCookies.push_back(value);
    }
    pos = next;
  }
  return a;
}

// A plain TCP client on 127.0.0.1.
class Client {
 public:
  explicit Client(int port, int rcvbuf = 0) {
    fd_ = orvidel::testing::DialLoopback(port, rcvbuf);
    connected_ = fd_ >= 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool Send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until the peer closes or the limit passes; what arrived.
  std::string ReadAll(std::chrono::milliseconds limit = 10s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads one whole answer with a Content-Length.
  Answer ReadAnswer(std::chrono::milliseconds limit = 10s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        Answer a = ParseAnswer(out);
        std::size_t want = a.headers.count("content-length") ? std::stoul(a.headers["content-length"]) : 0;
        if (out.size() >= end + 4 + want) return ParseAnswer(out.substr(0, end + 4 + want));
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return ParseAnswer(out);
  }
  // Reads until n bytes have arrived, the peer closes or the limit passes; what arrived.
  std::string Read(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Waits until the peer closes; false when the limit passes first.
  bool WaitClosed(std::chrono::milliseconds limit) {
    ReadAll(limit);
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// A log writer that passes everything on, noting the tasks that wrote: each console task that serves a
// request logs it. A test may set `fault`, which sees each text first and may throw in the writer's place
// (a log whose write fails in a way nobody expected).
class TaskLog final : public base::Writer {
 public:
  explicit TaskLog(base::Writer& to) : to_(to) {}
  base::Error Write(std::string_view data) override {
    {
      std::lock_guard lk(mu_);
      tids_.insert(::gettid());
    }
    if (fault) fault(data);
    return to_.Write(data);
  }
  std::function<void(std::string_view)> fault;  // set before the console starts
  // Those still running, apart from the calling one.
  std::set<pid_t> Running() const {
    std::lock_guard lk(mu_);
    std::set<pid_t> out;
    for (pid_t t : tids_)
      if (t != ::gettid() && orvidel::testing::Exists("/proc/self/task/" + std::to_string(t))) out.insert(t);
    return out;
  }

 private:
  base::Writer& to_;
  mutable std::mutex mu_;
  std::set<pid_t> tids_;
};

class Rig {
 public:
  explicit Rig(std::vector<std::string> args = {}, web::ServerOptions opts = {}, bool start = true) {
    port_ = orvidel::testing::FreePort();
    config::testing::Inputs in;
    in.args = {"orvidel",   "--config-dir",  tmp / "conf", "--data-dir",    tmp / "data",         "--log-dir",
               tmp / "log", "--program-dir", tmp / "bin",  "--listen-port", std::to_string(port_)};
    in.args.insert(in.args.end(), args.begin(), args.end());
    in.exit = config::testing::ThrowingExit();
    config::testing::Restart(in);
    auto r = config::Initialize();
    if (r.err) ADD_FAILURE() << r.err.message();
    std::string db = tmp / "data/orvidel.db";
    store::Store::OpenError f;
    store = store::Store::OpenFile(db, logger, 1s, &f);
    if (!store) ADD_FAILURE() << f.Line(db);
    opts.exit = [this](int code) { exitCode = code; };
    server = web::Server::New(program, state, store, agent, journal, logger, std::move(opts));
    if (start) Start();
  }
  // Waits for the console's tasks to end before anything they use goes. A connection's task is detached and
  // ends on its own once its connection closes, which the test's client may see a moment before: a task
  // still ending when the test process exits would give back its share of OpenSSL (the random source of the
  // forgery protection) after OpenSSL has been cleaned up, and the leak check would report it.
  ~Rig() {
    if (running_) Stop();
    EXPECT_TRUE(orvidel::testing::Eventually([&] { return tasks.Running().empty(); }, 20s))
        << "a console task still runs: " << tasks.Running().size();
    if (store) store->Close();
  }
  void Start() {
    running_ = true;
    thread_ = std::thread([this] { server->Run(); });
    if (!orvidel::testing::Eventually([&] { return server->Port() != 0 || exitCode >= 0; }, 10s))
      ADD_FAILURE() << "the console never listened";
  }
  void Stop() {
    server->Stop();
    if (thread_.joinable()) thread_.join();
    running_ = false;
  }
  int port() const { return port_; }

  // One request on a connection of its own.
  Answer Get(const std::string& target, const std::string& extra = "", const std::string& method = "GET",
             const std::string& body = "") {
    Client c(port_);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nConnection: close\r\n" + extra;
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    c.Send(req);
    return ParseAnswer(c.ReadAll());
  }

  orvidel::testing::TempDir tmp;
  orvidel::testing::LogCapture log;
  TaskLog tasks{log};
  base::Logger logger{tasks};
  journal::Journal journal;
  std::shared_ptr<FakeProgram> program = std::make_shared<FakeProgram>();
  std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
  std::shared_ptr<state::State> state = std::make_shared<state::State>("host-1");
  std::shared_ptr<store::Store> store;
  std::atomic<int> exitCode{-1};  // the status of the exit the console asked for, -1 for none
  std::shared_ptr<web::Server> server;

 private:
  int port_ = 0;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace orvidel::webtest
