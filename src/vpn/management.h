#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "state/state.h"
#include "vpn/buffered_reader.h"

namespace orvidel::vpn {

// Where OpenVPN's management interface listens, and the clock of the dialogue's pauses.
struct ManagementOptions {
  std::string host = "127.0.0.1";
  int port = 7474;
  std::shared_ptr<base::Clock> clock;  // empty: the system clock
};

// The management dialogue with one OpenVPN process at a time: connection attempts, the password exchange,
// then a reader task, a writer task and the line handler, which runs every reply function and notification
// handler in the management task, one at a time. Commands are queued with SendManagementCommand; exactly
// one is in flight at a time, in the order they were queued, and each reply goes to the oldest.
class Management : public std::enable_shared_from_this<Management> {
 public:
  using ReplyFn = std::function<void(const std::string& reply)>;

  Management(base::Logger logger, std::shared_ptr<state::State> state, ManagementOptions options);

  // The management task of one process, run in the caller's task until its connection ends. `wanted` is
  // asked before every attempt whether the process is still the one to talk to. A connection whose reader
  // and writer tasks cannot be started counts as an attempt that failed. A line whose handling throws is
  // logged and dropped; anything else that throws ends the connection as its end of stream would, with
  // its queues closed, so that no reader or sender is left waiting.
  void manage(const std::string& password, const std::function<bool()>& wanted);

  // Queues a command; fails with "not connected to management interface" when no connection is up (or the
  // connection ends before the command could be handed to its writer). The reply function is called later
  // in the management task with the reply text.
  base::Error SendManagementCommand(const std::string& cmd, ReplyFn callback);

  const ManagementOptions& options() const { return opts_; }

 private:
  struct Command {
    std::string cmd;
    ReplyFn callback;
  };
  // One connection with everything that belongs to it. Its command list is guarded by mu_.
  struct Conn {
    explicit Conn(int fd) : fd(fd) {}
    base::UniqueFd fd;
    base::Channel<std::string> in;
    base::Channel<std::string> out;
    std::deque<Command> commands;
  };

  // The attempts, the password exchange and the line handler; `up` names the connection once it is up.
  base::Error connectAndHandle(const std::string& password, const std::function<bool()>& wanted,
                               std::shared_ptr<Conn>& up);
  // Closes the connection's queues, forgets it if it is the current one, and shuts its socket down.
  void takeDown(const std::shared_ptr<Conn>& c);
  base::Error checkForPasswordPrompt(BufferedReader& reader, int fd, const std::string& password);
  void managementReceive(const std::shared_ptr<Conn>& c, const std::shared_ptr<BufferedReader>& reader);
  void managementSend(const std::shared_ptr<Conn>& c);
  base::Error managementHandle(const std::shared_ptr<Conn>& c);
  void handleLine(const std::shared_ptr<Conn>& c, const std::string& line, std::string& buffer);
  void maybeCallCallback(const std::shared_ptr<Conn>& c, const std::string& reply);
  void processInfoMessage(const std::string& body);

  base::Logger logger_;
  std::shared_ptr<state::State> state_;
  ManagementOptions opts_;
  std::shared_ptr<base::Clock> clock_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<Conn> conn_;  // the connection that is up, if any
};

// A TCP connection to host:port, close-on-exec, given up after the time-out (a listener whose queue is full
// drops the attempt silently, and the system would retry for minutes). The failure reads
// "dial tcp HOST:PORT: connect: ..." or "dial tcp HOST:PORT: i/o timeout".
inline constexpr std::chrono::milliseconds kDialTimeout{5000};
base::Result<int> DialTCP(const std::string& host, int port,
                          std::chrono::milliseconds timeout = kDialTimeout);

// The longest line taken from the management interface; a longer one ends the connection.
inline constexpr std::size_t kMaxManagementLine = 1024 * 1024;

// Every byte, as base::SendAll sends it (without SIGPIPE); a peer that has gone (EPIPE) comes back as the end
// of the stream ("EOF"), any other failure as "write: <reason>".
base::Error SendAll(int fd, std::string_view data);

}  // namespace orvidel::vpn
