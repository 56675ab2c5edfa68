// The management dialogue against a scripted peer on an ephemeral loopback port.
#include "vpn/management.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/spawn.h"
#include "support/descriptors.h"
#include "support/log_capture.h"
#include "support/support.h"
#include "unit/vpn/management_peer.h"

using namespace std::chrono_literals;
using orvidel::base::Logger;
using orvidel::base::TestClock;
using orvidel::state::State;
using orvidel::testing::LogCapture;
using namespace orvidel::vpn;
using vpntest::Dialogue;
using vpntest::Peer;

namespace {

// The INFO banner that opens a session with no password; the expected log below shows that the
// version 5 is taken from it.
constexpr const char* kBanner =
    ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";

// Collects replies in the order the callbacks ran.
struct Replies {
  std::mutex mu;
  std::vector<std::string> got;
  // The tag is put in front of each reply, so one list can show which command got which reply. The
  // lock is needed because the callbacks run on a management task while the test thread reads.
  Management::ReplyFn fn(std::string tag = "") {
    return [this, tag](const std::string& r) {
      std::lock_guard lk(mu);
      got.push_back(tag + r);
    };
  }
  // Returns a copy made under the lock, so the caller can inspect it while further replies are
  // being added.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return got;
  }
};

}  // namespace

// With no password prompt, the banner starts the start-up sequence "state on", "state", "bytecount
// 5", and each command goes out only after the previous reply.
TEST(Management, BannerWithoutPasswordSwitchesOnNotifications) {
  Peer peer;
  Dialogue d(peer.port());
  d.Run("secret");
  ASSERT_TRUE(peer.Accept());
  peer.Write(kBanner);
  EXPECT_EQ(peer.ReadLine(), "state on");
  EXPECT_TRUE(peer.Quiet()) << "only one command may be in flight";
  peer.Write("SUCCESS: real-time state notification set to ON\r\n");
  // "state" is sent only once "state on" has its SUCCESS; its reply is a multi-line block ended by
  // END.
  EXPECT_EQ(peer.ReadLine(), "state");
  peer.Write("1668712109,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,11940,127.0.0.1,5000\r\nEND\r\n");
  EXPECT_EQ(peer.ReadLine(), "bytecount 5");
  peer.Write(
      "SUCCESS: bytecount interval "
      "changed\r\n>BYTECOUNT:100,200\r\n>STATE:1668712110,EXITING,SIGTERM,,,,,\r\n");
  // Waiting until EXITING is logged ensures both notifications are handled before the close adds
  // its own log lines.
  ASSERT_GE(d.log.WaitFor("EXITING"), 0) << d.log.Text();
  peer.Close();
  ASSERT_TRUE(d.Ended());

  // The EXITING notification clears Connected and the adapter address through its empty fields,
  // and Running stays false because nothing in the dialogue sets it.
  auto v = d.state->GetVpnState();
  EXPECT_FALSE(v.Connected);
  EXPECT_EQ(v.State, "EXITING");
  EXPECT_EQ(v.AdapterIp, "");
  EXPECT_EQ(v.RemotePort, 11940);  // kept by the notification's empty port
  EXPECT_EQ(v.LocalPort, 5000);
  EXPECT_EQ(v.BytesIn, 100);
  EXPECT_EQ(v.BytesOut, 200);
  EXPECT_FALSE(v.Running);

  // Each search starts where the previous line was found, so the lines must appear in this order;
  // the state-change line is matched only up to its first fields.
  std::vector<std::string> order = {
      "[vpn] Connecting to OpenVPN management interface",
      "[vpn] Connected to OpenVPN management interface",
      "[vpn] OpenVPN Management Interface Version: 5",
      "[vpn] Enabled state messages",
      "[vpn] VPN state changed: {Running:false Connected:true",
      "[vpn] Enabled bytecount messages",
      "[vpn] EOF from OpenVPN management interface",
      "[vpn] Error handling management interface: management channel closed",
      "[vpn] VPN management interface ended",
  };
  long at = 0;
  for (const auto& line : order) {
    at = d.log.Find(line, static_cast<std::size_t>(at));
    ASSERT_GE(at, 0) << "missing in order: " << line << "\n" << d.log.Text();
  }
  // No prompt came, so the configured password must never be sent.
  EXPECT_EQ(d.log.Count("Sending password"), 0u);
}

// The prompt has no line end, and the SUCCESS line and the banner arrive in one write, so the rest
// of a read must be kept for the next line.
TEST(Management, PasswordAcceptedAndBannerFromTheSameRead) {
  Peer peer;
  Dialogue d(peer.port());
  d.Run("pw-123");
  ASSERT_TRUE(peer.Accept());
  peer.Write("ENTER PASSWORD:");
  EXPECT_EQ(peer.ReadLine(), "pw-123");
  // OpenVPN sends both lines in one segment.
  peer.Write(std::string("SUCCESS: password is correct\r\n") + kBanner);
  EXPECT_EQ(peer.ReadLine(), "state on");
  peer.Close();
  ASSERT_TRUE(d.Ended());
  EXPECT_GE(d.log.Find("[vpn] Sending password to OpenVPN management interface"), 0);
  EXPECT_GE(d.log.Find("[vpn] Password accepted"), 0);
}

TEST(Management, PasswordExchangeFailures) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> play;
    const char* failure;
  } cases[] = {
      {"rejected",
       [](Peer& p) {
         p.Write("ENTER PASSWORD:");
         EXPECT_EQ(p.ReadLine(), "pw");
         p.Write("ENTER PASSWORD:");  // what OpenVPN answers to a wrong password
       },
       "[vpn] Error checking for password prompt: password rejected"},
      {"end before the prompt is complete",
       [](Peer& p) {
         // A prompt cut short by the end of the stream must surface as EOF instead of waiting for
         // the missing bytes.
         p.Write("ENTER");
         p.Close();
       },
       "[vpn] Error checking for password prompt: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    Dialogue d(peer.port());
    d.Run("pw");
    ASSERT_TRUE(peer.Accept());
    c.play(peer);
    ASSERT_TRUE(d.Ended());
    // The failure must be logged before the end line, so the exchange error is what ends the
    // dialogue.
    long failed = d.log.Find(c.failure);
    EXPECT_GE(failed, 0) << d.log.Text();
    EXPECT_LT(failed, d.log.Find("[vpn] VPN management interface ended"));
    // No reader ever ran.
    EXPECT_EQ(d.log.Count("EOF from OpenVPN management interface"), 0u);
    EXPECT_EQ(d.log.Count("management channel closed"), 0u);
    // Once the dialogue has ended, sending returns an error, and a non-empty error tests as true,
    // as the "if (err)" in the concurrency test also relies on.
    EXPECT_TRUE(d.m->SendManagementCommand("state", nullptr));
  }
}

// No command is pending, so none of these lines can count as a reply. Each one is logged according
// to its kind, and names that merely start like STATE or BYTECOUNT must not be taken as those
// notifications.
TEST(Management, LinesThatAreNoReply) {
  Peer peer;
  Dialogue d(peer.port());
  d.Run("pw");
  ASSERT_TRUE(peer.Accept());
  peer.Write(
      ">FOO\r\n>HOLD:Waiting for hold release:0\r\nEND\r\nSUCCESS: x\r\n>STATEX:1,2\r\n>INFO:no version "
      "here\r\n"
      "ENDING\r\n>BYTECOUNT_CLI:1,2,3\r\n");
  ASSERT_GE(d.log.WaitFor("BYTECOUNT_CLI"), 0) << d.log.Text();
  peer.Close();
  ASSERT_TRUE(d.Ended());
  for (const char* line : {
           "[vpn] Warning: could not parse message from OpenVPN management interface: >FOO",
           "[vpn] MGMT: >HOLD:Waiting for hold release:0",
           "[vpn] Unknown message from OpenVPN management interface: END",
           "[vpn] MGMT: SUCCESS: x",
           "[vpn] MGMT: >STATEX:1,2",
           "[vpn] INFO: no version here",
           "[vpn] Unknown message from OpenVPN management interface: ENDING",
           "[vpn] MGMT: >BYTECOUNT_CLI:1,2,3",
       }) {
    auto lines = d.log.Lines();
    // Each expected line must appear exactly once, which also rules out a line being logged under
    // two kinds.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << "\n" << d.log.Text();
  }
  // None of these lines may change the VPN state, which must still equal a default VPNState.
  EXPECT_EQ(d.state->GetVpnState(), orvidel::state::VPNState{});
}

// A line of more than 1 MiB ends the connection with a logged error instead of being gathered without
// bound; a line of exactly 1 MiB (its line end included) is still taken.
TEST(Management, ALineOverTheLimitEndsTheConnection) {
  Peer peer;
  Dialogue d(peer.port());
  d.Run("pw");
  ASSERT_TRUE(peer.Accept());
  // 5 bytes of ">FOO:", kMaxManagementLine−7 letters and 2 bytes of "\r\n" add up to exactly the
  // limit, so this line is still accepted.
  peer.Write(">FOO:" + std::string(orvidel::vpn::kMaxManagementLine - 7, 'a') + "\r\n");
  // This line is 5 + kMaxManagementLine + 2 bytes, 7 over the limit, so reading stops with the
  // length error.
  peer.Write(">BAR:" + std::string(orvidel::vpn::kMaxManagementLine, 'b') + "\r\n");
  ASSERT_TRUE(d.Ended()) << d.log.Text().substr(0, 2000);
  EXPECT_EQ(
      d.log.Count("[vpn] Error reading from OpenVPN management interface: line longer than 1048576 bytes"),
      1u);
  // The accepted line is long, so only its start is matched; it must be logged exactly once.
  auto lines = d.log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("[vpn] MGMT: >FOO:aaa", 0) == 0; }),
            1);
  // The oversized line closes the channel, and the handler reports that exactly once.
  EXPECT_EQ(d.log.Count("[vpn] Error handling management interface: management channel closed"), 1u);
}

// A listener whose accept queue is full drops connection attempts silently; the dial gives up after its
// time-out instead of the system's minutes of retries.
TEST(Management, DialGivesUpOnAFullAcceptQueue) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A backlog of 0 leaves room for very few pending connections; once the queue is full, further
  // connection attempts get no answer instead of a refusal.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  // Fill the queue; nothing is ever accepted.
  std::vector<int> queued;
  std::string err;
  // Up to 8 dials of 300 ms each, stopping at the first failure, which must come from the time
  // limit.
  for (int i = 0; i < 8 && err.empty(); ++i) {
    auto fd = orvidel::vpn::DialTCP("127.0.0.1", port, std::chrono::milliseconds(300));
    if (fd.ok()) {
      queued.push_back(*fd);
    } else {
      err = fd.error().message();
    }
  }
  // The message follows the "dial tcp host:port: cause" form, with the timeout as its cause.
  EXPECT_EQ(err, "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

TEST(Management, NotificationsBetweenTheLinesOfAReply) {
  Peer peer;
  Dialogue d(peer.port());
  d.Run("pw");
  ASSERT_TRUE(peer.Accept());
  peer.Write(">HOLD:Waiting for hold release:0\r\n");
  ASSERT_GE(d.log.WaitFor("MGMT: >HOLD"), 0);  // the connection is up
  Replies replies;
  // The command is sent only after the HOLD line shows the connection is up; before that it would
  // be refused.
  ASSERT_TRUE(d.m->SendManagementCommand("status", replies.fn()).ok());
  EXPECT_EQ(peer.ReadLine(), "status");
  // Reply lines are gathered until END, each with "\r" dropped and "\n" appended, giving "a\nb\n".
  // The >BYTECOUNT between them goes to the state instead.
  peer.Write("a\r\n>BYTECOUNT:1,2\r\nb\r\nEND\r\n");
  orvidel::testing::Eventually([&] { return !replies.get().empty(); }, 10s);
  EXPECT_EQ(replies.get(), std::vector<std::string>{"a\nb\n"});
  EXPECT_EQ(d.state->GetVpnState().BytesIn, 1);
  EXPECT_EQ(d.state->GetVpnState().BytesOut, 2);
  peer.Close();
  ASSERT_TRUE(d.Ended());
}

TEST(Management, CommandsLeaveOneByOneInOrder) {
  Peer peer;
  Dialogue d(peer.port());
  d.Run("pw");
  ASSERT_TRUE(peer.Accept());
  peer.Write(">HOLD:Waiting for hold release:0\r\n");
  ASSERT_GE(d.log.WaitFor("MGMT: >HOLD"), 0);
  Replies replies;
  // Surrounding spaces are trimmed before sending. A one-line SUCCESS or ERROR reply completes its
  // command at once, while other lines are gathered until END.
  ASSERT_TRUE(d.m->SendManagementCommand("  c1  ", replies.fn("1:")).ok());
  ASSERT_TRUE(d.m->SendManagementCommand("c2", replies.fn("2:")).ok());
  ASSERT_TRUE(d.m->SendManagementCommand("c3", replies.fn("3:")).ok());
  EXPECT_EQ(peer.ReadLine(), "c1");  // trimmed
  // c2 must stay unsent until c1's reply has arrived.
  EXPECT_TRUE(peer.Quiet());
  peer.Write("SUCCESS: one\r\n");
  EXPECT_EQ(peer.ReadLine(), "c2");
  EXPECT_TRUE(peer.Quiet());
  peer.Write("ERROR: two\r\n");
  EXPECT_EQ(peer.ReadLine(), "c3");
  peer.Write("x\r\ny\r\nEND\r\n");
  orvidel::testing::Eventually([&] { return replies.get().size() >= 3; }, 10s);
  EXPECT_EQ(replies.get(), (std::vector<std::string>{"1:SUCCESS: one", "2:ERROR: two", "3:x\ny\n"}));
  peer.Close();
  ASSERT_TRUE(d.Ended());
}

TEST(Management, EndOfConnectionReleasesAWaitingSender) {
  Peer peer;
  Dialogue d(peer.port());
  d.Run("pw");
  ASSERT_TRUE(peer.Accept());
  peer.Write(">HOLD:Waiting for hold release:0\r\n");
  ASSERT_GE(d.log.WaitFor("MGMT: >HOLD"), 0);
  // A command far larger than the socket buffers keeps the writer busy, since the peer reads nothing;
  // once its reply has come, the next command is alone and its sender waits for the writer.
  std::promise<void> answered;
  // 32<<20 is 33554432 bytes. The peer answers before reading any of it, so the reply completes
  // while the writer is still blocked on the socket.
  ASSERT_TRUE(d.m->SendManagementCommand(std::string(32 << 20, 'x'),
                                         [&](const std::string&) { answered.set_value(); })
                  .ok());
  peer.Write("SUCCESS: big\r\n");
  ASSERT_EQ(answered.get_future().wait_for(20s), std::future_status::ready);
  auto waiting = std::async(std::launch::async, [&] { return d.m->SendManagementCommand("next", nullptr); });
  // The second sender is still blocked after 300 ms.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the sender should wait for the writer";
  // Closing the connection must release the blocked sender with the not-connected error.
  peer.Close();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get().message(), "not connected to management interface");
  ASSERT_TRUE(d.Ended());
  // After the end, a send fails at once instead of waiting.
  EXPECT_EQ(d.m->SendManagementCommand("later", nullptr).message(), "not connected to management interface");
}

TEST(Management, NextConnectionStartsWithNoPendingCommands) {
  Peer peer;
  Dialogue d(peer.port());
  d.Run("pw");
  ASSERT_TRUE(peer.Accept());
  peer.Write(">HOLD:Waiting for hold release:0\r\n");
  ASSERT_GE(d.log.WaitFor("MGMT: >HOLD"), 0);
  Replies replies;
  // "queued" never leaves, because "unanswered" never gets its reply before the close.
  ASSERT_TRUE(d.m->SendManagementCommand("unanswered", replies.fn("old:")).ok());
  ASSERT_TRUE(d.m->SendManagementCommand("queued", replies.fn("old:")).ok());
  EXPECT_EQ(peer.ReadLine(), "unanswered");
  peer.Close();
  ASSERT_TRUE(d.Ended());
  // Run assigns a new thread to task, and assigning to a joinable std::thread calls
  // std::terminate, so the old one is joined first.
  d.task.join();

  // The first connection already logged a HOLD, so the wait below looks only at lines after this
  // mark.
  std::size_t mark = d.log.Size();
  d.Run("pw");
  ASSERT_TRUE(peer.Accept());
  peer.Write(">HOLD:Waiting for hold release:0\r\n");
  ASSERT_GE(d.log.WaitFor("MGMT: >HOLD", 20s, mark), 0);
  ASSERT_TRUE(d.m->SendManagementCommand("fresh", replies.fn("new:")).ok());
  EXPECT_EQ(peer.ReadLine(), "fresh");  // alone in the new list, so it goes out at once
  peer.Write("SUCCESS: fresh\r\n");
  orvidel::testing::Eventually([&] { return !replies.get().empty(); }, 10s);
  // The list holds only the new reply, so by then neither callback from the first connection has
  // been called on the new one.
  EXPECT_EQ(replies.get(), std::vector<std::string>{"new:SUCCESS: fresh"});
  peer.Close();
  ASSERT_TRUE(d.Ended(20s));
}

TEST(Management, NoConnectionNoCommand) {
  // Run is never called, so no connection exists and a send fails even though a port is given.
  Dialogue d(1);
  EXPECT_EQ(d.m->SendManagementCommand("signal SIGTERM", nullptr).message(),
            "not connected to management interface");
}

TEST(Management, ConnectionAttempts) {
  // A bound socket that does not listen: every attempt is refused, and nobody else can take the port.
  int reserved = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(reserved, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(reserved, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  {
    Dialogue d(port, 1000.0);
    d.Run("pw");
    ASSERT_TRUE(d.Ended());
    // The dialogue makes 11 attempts, each refused and each logged, then gives up once.
    EXPECT_EQ(d.log.Count("[vpn] Connecting to OpenVPN management interface"), 11u);
    EXPECT_EQ(d.log.Count("[vpn] Error connecting to OpenVPN management interface: dial tcp 127.0.0.1:" +
                          std::to_string(port) + ": connect: connection refused"),
              11u)
        << d.log.Text();
    EXPECT_EQ(d.log.Count("[vpn] Giving up connecting to OpenVPN management interface"), 1u);
  }
  {
    // The process is no longer the one to manage: no attempt at all.
    Dialogue d(port);
    // When wanted returns false, no connection is attempted, and exactly these two lines are
    // logged.
    d.Run("pw", [] { return false; });
    ASSERT_TRUE(d.Ended());
    EXPECT_EQ(d.log.Lines(),
              (std::vector<std::string>{"[vpn] VPN not started, stopping vpn management interface",
                                        "[vpn] VPN management interface ended"}));
  }
  ::close(reserved);
}

// An exception from a reply callback is logged, and the connection goes on to c2 instead of
// ending.
TEST(Management, AReplyFunctionThatThrowsIsLoggedAndTheQueueMovesOn) {
  Peer peer;
  Dialogue d(peer.port());
  d.Run("pw");
  ASSERT_TRUE(peer.Accept());
  peer.Write(">HOLD:Waiting for hold release:0\r\n");
  ASSERT_GE(d.log.WaitFor("MGMT: >HOLD"), 0);
  Replies replies;
  ASSERT_TRUE(
      d.m->SendManagementCommand("c1", [](const std::string&) { throw std::runtime_error("bad reply"); })
          .ok());
  ASSERT_TRUE(d.m->SendManagementCommand("c2", replies.fn()).ok());
  EXPECT_EQ(peer.ReadLine(), "c1");
  peer.Write("SUCCESS: one\r\n");
  EXPECT_EQ(peer.ReadLine(), "c2");
  peer.Write("SUCCESS: two\r\n");
  orvidel::testing::Eventually([&] { return !replies.get().empty(); }, 10s);
  EXPECT_EQ(replies.get(), std::vector<std::string>{"SUCCESS: two"});
  EXPECT_GE(d.log.Find("[vpn] Error handling message from OpenVPN management interface: bad reply"), 0);
  EXPECT_EQ(d.log.Count("[vpn] VPN management interface ended"), 0u) << "the connection goes on";
  peer.Close();
  ASSERT_TRUE(d.Ended());
}

TEST(Management, AConnectionWhoseTasksCannotStartIsAFailedAttemptAndTheNextOneWorks) {
  for (const char* task : {"vpn management writer", "vpn management reader"}) {
    SCOPED_TRACE(task);
    Peer peer;
    Dialogue d(peer.port());
    std::atomic<int> refused{0};
    orvidel::base::SetTaskStartFaultForTesting([&](std::string_view name) {
      // Only the first start of the named task fails with EAGAIN; the counter lets every later
      // start, and every other task, succeed.
      if (name != task || refused > 0) return 0;
      ++refused;
      return EAGAIN;
    });
    d.Run("pw");
    ASSERT_TRUE(peer.Accept());
    peer.Write(">HOLD:Waiting for hold release:0\r\n");
    // The management side closes a connection whose task did not start, so the peer sees the
    // stream end.
    EXPECT_EQ(peer.ReadLine(), std::nullopt) << "the connection without its tasks is closed";
    ASSERT_TRUE(peer.Accept());
    // The hook is cleared before the banner, so the second connection starts both tasks.
    orvidel::base::SetTaskStartFaultForTesting(nullptr);
    peer.Write(kBanner);
    EXPECT_EQ(peer.ReadLine(), "state on");
    peer.Close();
    ASSERT_TRUE(d.Ended());
    // The failed start is logged as a connecting error, and a new connecting attempt follows it.
    EXPECT_TRUE(d.log.InOrder(
        {"[vpn] Connected to OpenVPN management interface",
         std::string("[vpn] Error connecting to OpenVPN management interface: cannot start task ") + task +
             ": resource temporarily unavailable",
         "[vpn] Connecting to OpenVPN management interface",
         "[vpn] Connected to OpenVPN management interface",
         "[vpn] OpenVPN Management Interface Version: 5"}));
  }
}

TEST(Management, AConnectionThatFindsNoDescriptorIsTriedAgainAsTheAttemptsGo) {
  // The body runs only when InChildForShortage returns true.
  if (!orvidel::testing::InChildForShortage()) return;
  Peer peer;
  Dialogue d(peer.port());
  {
    orvidel::testing::DescriptorShortage shortage;
    shortage.Take();
    d.Run("pw");
    // While the shortage lasts, the dial fails already at creating the socket, and this counts as
    // one failed attempt.
    ASSERT_GE(d.log.WaitFor("[vpn] Error connecting to OpenVPN management interface: dial tcp 127.0.0.1:" +
                            std::to_string(peer.port()) + ": socket: too many open files"),
              0)
        << d.log.Text();
  }
  // After the shortage block is left, a later attempt of the same run connects and completes the
  // banner exchange.
  ASSERT_TRUE(peer.Accept());
  peer.Write(kBanner);
  EXPECT_EQ(peer.ReadLine(), "state on");
  peer.Close();
  ASSERT_TRUE(d.Ended());
}
