#include "vpn/management.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/file.h"
#include "base/oserror.h"
#include "base/panic.h"
#include "base/spawn.h"
#include "base/text.h"
#include "vpn/notifications.h"

namespace orvidel::vpn {

namespace {

constexpr int kConnectAttempts = 11;
constexpr std::size_t kPromptBytes = 15;
constexpr const char* kNotConnected = "not connected to management interface";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

base::Result<int> DialTCP(const std::string& host, int port, std::chrono::milliseconds timeout) {
  std::string where = "dial tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return base::Error(where + ": invalid address");
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Error(where + ": socket: " + base::ErrnoText(errno));
  auto fail = [&](int e, const char* what) {
    ::close(fd);
    return base::Error(where + what + base::ErrnoText(e));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(errno, ": connect: ");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::close(fd);
        return base::Error(where + ": i/o timeout");
      }
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno, ": connect: ");
      if (n == 0) continue;
      int e = 0;
      socklen_t elen = sizeof e;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &elen) != 0) return fail(errno, ": connect: ");
      if (e != 0) return fail(e, ": connect: ");
      break;
    }
  }
  // The dialogue reads and writes blocking.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno, ": fcntl: ");
  return fd;
}

base::Error SendAll(int fd, std::string_view data) {
  const int err = base::SendAll(fd, data);
  if (err == EPIPE) return base::Error(std::string(kEOF));
  if (err != 0) return base::Error("write: " + base::ErrnoText(err));
  return {};
}

Management::Management(base::Logger logger, std::shared_ptr<state::State> state, ManagementOptions options)
    : logger_(logger), state_(std::move(state)), opts_(std::move(options)) {
  clock_ = opts_.clock ? opts_.clock : base::Clock::System();
}

void Management::manage(const std::string& password, const std::function<bool()>& wanted) {
  // Whatever ends the task, the connection it brought up is taken down with it: its queues close (a
  // reader or a sender waiting on them is released), the manager forgets it, and the peer sees the end.
  struct Up {
    Management& m;
    std::shared_ptr<Conn> conn;
    ~Up() {
      if (conn) m.takeDown(conn);
    }
  } up{*this, nullptr};
  try {
    if (base::Error err = connectAndHandle(password, wanted, up.conn)) {
      logger_.Print("[vpn] Error handling management interface: " + err.message());
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    logger_.Print(std::string("[vpn] Error handling management interface: ") + e.what());
  }
  logger_.Print("[vpn] VPN management interface ended");
}

base::Error Management::connectAndHandle(const std::string& password, const std::function<bool()>& wanted,
                                         std::shared_ptr<Conn>& up) {
  using namespace std::chrono_literals;
  auto self = shared_from_this();
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    clock_->Sleep(1s);
    if (!wanted()) {
      logger_.Print("[vpn] VPN not started, stopping vpn management interface");
      return {};
    }
    logger_.Print("[vpn] Connecting to OpenVPN management interface");
    auto dialed = DialTCP(opts_.host, opts_.port);
    if (!dialed.ok()) {
      logger_.Print("[vpn] Error connecting to OpenVPN management interface: " + dialed.error().message());
      clock_->Sleep(1s);
      continue;
    }
    logger_.Print("[vpn] Connected to OpenVPN management interface");
    auto conn = std::make_shared<Conn>(*dialed);  // owns the descriptor from here on
    auto reader = std::make_shared<BufferedReader>(conn->fd.get(), 4096);
    if (base::Error err = checkForPasswordPrompt(*reader, conn->fd.get(), password)) {
      logger_.Print("[vpn] Error checking for password prompt: " + err.message());
      return {};
    }
    {
      std::unique_lock lk(mu_);
      conn_ = conn;
    }
    up = conn;
    // Without its reader and writer the connection cannot work; when no thread can be had for them, it is
    // given up like a connection that could not be made, and the next attempt makes a new one.
    base::Error started = base::Spawn("vpn management writer", [self, conn] { self->managementSend(conn); });
    if (!started) {
      started = base::Spawn("vpn management reader",
                            [self, conn, reader] { self->managementReceive(conn, reader); });
    }
    if (started) {
      logger_.Print("[vpn] Error connecting to OpenVPN management interface: " + started.message());
      up.reset();
      takeDown(conn);
      clock_->Sleep(1s);
      continue;
    }
    return managementHandle(conn);
  }
  logger_.Print("[vpn] Giving up connecting to OpenVPN management interface");
  return {};
}

void Management::takeDown(const std::shared_ptr<Conn>& c) {
  c->in.Close();
  c->out.Close();
  {
    std::unique_lock lk(mu_);
    if (conn_ == c) conn_.reset();
  }
  // This also frees a writer that is stuck on a peer that stopped reading. The descriptor itself is closed
  // when the last task lets go of the connection.
  ::shutdown(c->fd.get(), SHUT_RDWR);
}

base::Error Management::checkForPasswordPrompt(BufferedReader& reader, int fd, const std::string& password) {
  std::string_view head;
  if (base::Error e = reader.Peek(kPromptBytes, &head)) return e;
  if (base::Lower(head).find("password") == std::string::npos) return {};  // nothing consumed
  reader.Discard(reader.Buffered());
  logger_.Print("[vpn] Sending password to OpenVPN management interface");
  if (base::Error e = SendAll(fd, password + "\n")) return e;
  if (base::Error e = reader.Peek(kPromptBytes, &head)) return e;
  if (base::Lower(head).find("success") == std::string::npos) {
    logger_.Print("[vpn] Password rejected");
    return base::Error("password rejected");
  }
  logger_.Print("[vpn] Password accepted");
  std::string rest;
  return reader.ReadLine(&rest, kMaxManagementLine);
}

void Management::managementReceive(const std::shared_ptr<Conn>& c,
                                   const std::shared_ptr<BufferedReader>& reader) {
  std::string line;
  base::Error err;
  try {
    while (true) {
      err = reader->ReadLine(&line, kMaxManagementLine);
      if (err) break;
      c->in.Send(std::string(base::TrimSpace(line)));
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    err = base::Error(e.what());  // a read that could not be finished, like any other read failure
  }
  if (IsEOF(err)) {
    logger_.Print("[vpn] EOF from OpenVPN management interface");
  } else {
    logger_.Print("[vpn] Error reading from OpenVPN management interface: " + err.message());
  }
  c->in.Close();
  c->out.Close();
  std::unique_lock lk(mu_);
  if (conn_ == c) conn_.reset();
}

void Management::managementSend(const std::shared_ptr<Conn>& c) {
  while (auto cmd = c->out.Receive()) {
    // A command that cannot be written is lost, whatever the reason, and the writer goes on.
    base::Error err;
    try {
      std::string line(base::TrimSpace(*cmd));
      line += '\n';
      err = SendAll(c->fd.get(), line);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      err = base::Error(e.what());
    }
    if (err && !IsEOF(err)) {
      logger_.Print("[vpn] Error writing to OpenVPN management interface: " + err.message());
    }
  }
}

base::Error Management::managementHandle(const std::shared_ptr<Conn>& c) {
  std::string buffer;  // the lines of a multi-line reply, gathered until "END"
  while (auto got = c->in.Receive()) {
    // A line whose handling throws is logged and dropped, as a malformed one is; it ends nothing.
    try {
      handleLine(c, *got, buffer);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      logger_.Print(std::string("[vpn] Error handling message from OpenVPN management interface: ") +
                    e.what());
    }
  }
  return base::Error("management channel closed");
}

void Management::handleLine(const std::shared_ptr<Conn>& c, const std::string& line, std::string& buffer) {
  if (!line.empty() && line[0] == '>') {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      logger_.Print("[vpn] Warning: could not parse message from OpenVPN management interface: " + line);
      return;
    }
    std::string tag = line.substr(0, colon);
    std::string body = line.substr(colon + 1);
    if (tag == ">INFO") {
      processInfoMessage(body);
    } else if (tag == ">STATE") {
      processStateMessage(logger_, *state_, body);
    } else if (tag == ">BYTECOUNT") {
      processByteCountMessage(logger_, *state_, body);
    } else {
      logger_.Print("[vpn] MGMT: " + tag + ":" + body);
    }
    return;
  }
  if (StartsWith(line, "SUCCESS: ") || StartsWith(line, "ERROR: ")) {
    maybeCallCallback(c, line);
    return;
  }
  bool waiting;
  {
    std::shared_lock lk(mu_);
    waiting = !c->commands.empty();
  }
  if (!waiting) {
    logger_.Print("[vpn] Unknown message from OpenVPN management interface: " + line);
  } else if (StartsWith(line, "END")) {
    std::string reply;
    reply.swap(buffer);
    maybeCallCallback(c, reply);
  } else {
    buffer += line;
    buffer += '\n';
  }
}

void Management::maybeCallCallback(const std::shared_ptr<Conn>& c, const std::string& reply) {
  ReplyFn callback;
  {
    std::shared_lock lk(mu_);
    if (c->commands.empty()) {
      lk.unlock();
      logger_.Print("[vpn] MGMT: " + reply);
      return;
    }
    callback = c->commands.front().callback;
  }
  // A reply function that throws has still had its reply: the queue moves on, or it would stall for good.
  try {
    if (callback) callback(reply);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    logger_.Print(std::string("[vpn] Error handling message from OpenVPN management interface: ") + e.what());
  }
  // The answered command leaves the list; the next one, if any, goes out now. Only this task pops, so the
  // entry at the front is the one just answered.
  std::string next;
  bool haveNext = false;
  {
    std::unique_lock lk(mu_);
    if (!c->commands.empty()) c->commands.pop_front();
    if (!c->commands.empty()) {
      next = c->commands.front().cmd;
      haveNext = true;
    }
  }
  if (haveNext) c->out.Send(next);
}

base::Error Management::SendManagementCommand(const std::string& cmd, ReplyFn callback) {
  std::shared_ptr<Conn> c;
  bool alone;
  {
    // Checking the connection and appending in one step: a command can never land in the list of a
    // connection that has just ended, or in the next connection's list.
    std::unique_lock lk(mu_);
    if (!conn_ || conn_->out.closed()) return base::Error(kNotConnected);
    c = conn_;
    c->commands.push_back(Command{cmd, std::move(callback)});
    alone = c->commands.size() == 1;
  }
  if (alone && !c->out.Send(cmd)) return base::Error(kNotConnected);
  return {};
}

void Management::processInfoMessage(const std::string& body) {
  using namespace std::chrono_literals;
  auto version = managementVersion(body);
  if (!version) {
    logger_.Print("[vpn] INFO: " + body);
    return;
  }
  logger_.Print("[vpn] OpenVPN Management Interface Version: " + *version);
  base::Error err = SendManagementCommand("state on", [this](const std::string& reply) {
    if (reply.find("SUCCESS") != std::string::npos) {
      logger_.Print("[vpn] Enabled state messages");
    } else {
      logger_.Print("[vpn] Warning: could not enable state messages");
    }
  });
  if (err) logger_.Print("[vpn] Error: could not enable state messages: " + err.message());
  clock_->Sleep(1s);
  err = SendManagementCommand(
      "state", [this](const std::string& reply) { processStateMessage(logger_, *state_, reply); });
  if (err) logger_.Print("[vpn] Error: could not get initial state: " + err.message());
  // Unlogged, unlike the two above: its only failure is a lost connection, which the reader logs as it ends.
  (void)SendManagementCommand("bytecount 5", [this](const std::string& reply) {
    if (reply.find("SUCCESS") != std::string::npos) {
      logger_.Print("[vpn] Enabled bytecount messages");
    } else {
      logger_.Print("[vpn] Warning: could not enable bytecount messages");
    }
  });
}

}  // namespace orvidel::vpn
