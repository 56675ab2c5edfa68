#pragma once

// The management dialogue's test peers: a scripted OpenVPN management interface on an ephemeral loopback
// port, and a management object with its task and log.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "state/state.h"
#include "support/log_capture.h"
#include "support/support.h"
#include "vpn/management.h"

namespace vpntest {

using namespace std::chrono_literals;
using orvidel::base::Logger;
using orvidel::base::TestClock;
using orvidel::state::State;
using orvidel::testing::LogCapture;
using orvidel::vpn::Management;
using orvidel::vpn::ManagementOptions;

// The other end of the dialogue: one listening socket, one accepted connection at a time.
class Peer {
 public:
  Peer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() {
    Close();
    ::close(lfd_);
  }
  int port() const { return port_; }

  bool Accept(std::chrono::milliseconds timeout = 20s) {
    pollfd p{lfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    fd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    buf_.clear();
    return fd_ >= 0;
  }
  void Write(const std::string& s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  // The next line without its "\n", or nothing when none comes in time or the stream ends.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char b[4096];
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // True when no further byte arrives within the time.
  bool Quiet(std::chrono::milliseconds d = 200ms) {
    if (!buf_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int lfd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string buf_;
};

// A management object, its task and its log. The log outlives every task of the object.
struct Dialogue {
  explicit Dialogue(int port, double speed = 100.0) : clock(std::make_shared<TestClock>(speed)) {
    ManagementOptions o;
    o.port = port;
    o.clock = clock;
    m = std::make_shared<Management>(logger, state, o);
  }
  ~Dialogue() {
    if (task.joinable()) task.join();
    // The reader and writer are detached; wait until they have let go of the object.
    EXPECT_TRUE(orvidel::testing::Eventually([&] { return m.use_count() == 1; }, 10s))
        << "a task of the dialogue is still running";
  }
  void Run(
      const std::string& password, std::function<bool()> wanted = [] { return true; }) {
    task = std::thread([this, password, wanted] { m->manage(password, wanted); });
  }
  // Waits for the management task to end on its own.
  bool Ended(std::chrono::milliseconds timeout = 20s) {
    return log.WaitFor("[vpn] VPN management interface ended", timeout) >= 0;
  }

  LogCapture log;
  Logger logger{log};
  std::shared_ptr<State> state = std::make_shared<State>("pc");
  std::shared_ptr<TestClock> clock;
  std::shared_ptr<Management> m;
  std::thread task;
};

}  // namespace vpntest
