#include "web/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/oserror.h"
#include "base/panic.h"
#include "base/spawn.h"
#include "base/text.h"
#include "web/deadline_socket.h"
#include "web/http_date.h"
#include "web/sniff.h"

namespace orvidel::web {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

struct ListenAddr {
  sockaddr_storage sa{};
  socklen_t len = 0;
  bool dualStack = false;
};

base::Result<int> parsePort(std::string_view p) {
  if (p.empty() || p.size() > 5) return base::Error("invalid port");
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return base::Error("invalid port");
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return base::Error("invalid port");
  return v;
}

// "host:port" as Go's net package splits it, then the host resolved for listening.
base::Result<ListenAddr> resolveListen(const std::string& address) {
  auto addrError = [&](const std::string& why) {
    return base::Error("listen tcp: address " + address + ": " + why);
  };
  std::string host;
  std::string_view portText;
  if (!address.empty() && address[0] == '[') {
    std::size_t end = address.find(']');
    if (end == std::string::npos) return addrError("missing ']' in address");
    if (end + 1 >= address.size() || address[end + 1] != ':') return addrError("missing port in address");
    host = address.substr(1, end - 1);
    portText = std::string_view(address).substr(end + 2);
    if (host.find(':') == std::string::npos) return addrError("unexpected '[' in address");
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return addrError("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) return addrError("too many colons in address");
    portText = std::string_view(address).substr(colon + 1);
  }
  auto port = parsePort(portText);
  if (!port.ok()) return addrError("invalid port");

  ListenAddr out;
  auto v4 = [&](const in_addr& a) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out.sa);
    s->sin_family = AF_INET;
    s->sin_port = htons(static_cast<uint16_t>(*port));
    s->sin_addr = a;
    out.len = sizeof(sockaddr_in);
  };
  auto v6 = [&](const in6_addr& a) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out.sa);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(static_cast<uint16_t>(*port));
    s->sin6_addr = a;
    out.len = sizeof(sockaddr_in6);
  };
  in_addr a4;
  in6_addr a6;
  if (host.empty()) {
    v6(in6addr_any);
    out.dualStack = true;
  } else if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    v4(a4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    v6(a6);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) return base::Error("listen tcp: lookup " + host + ": no such host");
    const addrinfo* pick = res;
    for (const addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
    }
    if (pick->ai_family == AF_INET) {
      v4(reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr);
    } else {
      v6(reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
    }
    freeaddrinfo(res);
  }
  return out;
}

bool isLoopback(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr);
    return (a >> 24) == 127;
  }
  if (sa.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
  }
  return false;
}

// "host:port" of a peer: IPv4-mapped addresses as plain IPv4, IPv6 in brackets.
std::string formatPeer(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& s = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &s.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(s.sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto& s = reinterpret_cast<const sockaddr_in6&>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&s.sin6_addr)) {
      in_addr a;
      std::memcpy(&a, &s.sin6_addr.s6_addr[12], 4);
      inet_ntop(AF_INET, &a, buf, sizeof buf);
      return std::string(buf) + ":" + std::to_string(ntohs(s.sin6_port));
    }
    inet_ntop(AF_INET6, &s.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(s.sin6_port));
  }
  return "";
}

// The answer of a request that never reached a handler.
void writeRefusal(DeadlineSocket& sock, int code) {
  std::string text = std::to_string(code) + " " + StatusText(code);
  std::string out =
      "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  boost::system::error_code ec;
  boost::asio::write(sock, boost::asio::buffer(out), ec);
}

bool bodyAllowed(int code) {
  return !(code < 200 || code == 204 || code == 304);
}

// The writer of one request: it buffers the answer, so the recovery layer can still add to it, and the
// connection's task writes it once the handler returns.
class ConnWriter final : public ResponseWriter {
 public:
  // The slot and the taken flag are the connection's: a take-over hands the slot on with the descriptor.
  ConnWriter(int fd, boost::beast::flat_buffer& buf, ConnectionBudget::Slot& slot, bool& taken)
      : fd_(fd), buf_(buf), slot_(slot), taken_(taken) {}

  Fields& Header() override { return frozen_ ? late_ : header_; }
  void WriteHeader(int code) override {
    if (frozen_ || taken_) return;
    status_ = code;
    frozen_ = true;
  }
  std::size_t Write(std::string_view data) override {
    if (taken_) return 0;
    if (!frozen_) WriteHeader(200);
    body_.append(data);
    return data.size();
  }
  std::optional<TakenOver> Hijack() override {
    if (taken_) return std::nullopt;
    taken_ = true;
    auto d = buf_.data();
    std::string rest(static_cast<const char*>(d.data()), d.size());
    buf_.consume(buf_.size());
    return TakenOver(fd_, std::move(rest), std::move(slot_));
  }

  bool taken() const { return taken_; }
  int status() const { return status_ == 0 ? 200 : status_; }
  Fields& fields() { return header_; }
  std::string& body() { return body_; }

 private:
  int fd_;
  boost::beast::flat_buffer& buf_;
  ConnectionBudget::Slot& slot_;
  bool& taken_;
  Fields header_, late_;
  int status_ = 0;
  bool frozen_ = false;
  std::string body_;
};

HttpLimits withBudget(HttpLimits limits) {
  if (!limits.connections) limits.connections = ConnectionBudget::Process();
  return limits;
}

// Whether the failure is Beast's refusal of a field longer than kMaxFieldValue.
bool fieldTooLong(const std::exception& e) {
  return dynamic_cast<const std::length_error*>(&e) != nullptr;
}

// Waits for the first byte of the next request: within the header limit after the accept, within the
// idle limit on a kept-alive connection; a later request's header limit runs from there. False when none
// came.
bool awaitRequest(DeadlineSocket& sock, const boost::beast::flat_buffer& buf, bool first,
                  Clock::time_point accepted, const HttpLimits& limits) {
  if (first) {
    sock.SetReadDeadline(accepted + limits.header);
  } else if (buf.size() == 0) {
    sock.SetReadDeadline(Clock::now() + limits.idle);
  }
  if (buf.size() == 0 && !sock.WaitReadable()) return false;
  if (!first) sock.SetReadDeadline(Clock::now() + limits.header);
  return true;
}

using RequestParser = http::request_parser<http::string_body>;

// Reads a request header within the read deadline. False when the connection ends: a header too large
// got 431, a malformed one 400.
bool readHeader(DeadlineSocket& sock, boost::beast::flat_buffer& buf, RequestParser& parser) {
  boost::system::error_code ec;
  try {
    http::read_header(sock, buf, parser, ec);
  } catch (const std::exception& e) {
    if (!fieldTooLong(e)) throw;
    writeRefusal(sock, 431);
    return false;
  }
  if (!ec) return true;
  // A time-out or a peer that went away gets no answer; a malformed header does.
  if (ec == http::error::header_limit) {
    writeRefusal(sock, 431);
  } else if (ec.category() == make_error_code(http::error::bad_target).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message) {
    writeRefusal(sock, 400);
  }
  return false;
}

// Reads the body after its header, first answering 100 Continue to a client that waits for it. False when
// the connection ends: a body too large got 413, a trailer field too long 431.
bool readBody(DeadlineSocket& sock, boost::beast::flat_buffer& buf, RequestParser& parser,
              Clock::time_point writeDeadline) {
  boost::system::error_code ec;
  const auto& h = parser.get();
  if (boost::iequals(h[http::field::expect], "100-continue") && h.version() >= 11) {
    sock.SetWriteDeadline(writeDeadline);
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    boost::asio::write(sock, boost::asio::buffer(kContinue, sizeof kContinue - 1), ec);
    if (ec) return false;
  }
  sock.SetReadDeadline(Clock::time_point::max());
  try {
    http::read(sock, buf, parser, ec);
  } catch (const std::exception& e) {
    if (!fieldTooLong(e)) throw;  // a field of a chunked body's trailer
    writeRefusal(sock, 431);
    return false;
  }
  if (ec) {
    if (ec == http::error::body_limit) writeRefusal(sock, 413);
    return false;
  }
  return true;
}

// The path and query of the target: "*", the origin form or the absolute form; false for anything else.
bool parseTarget(Request& r) {
  if (r.target == "*") {
    r.path = "*";
    return true;
  }
  auto u = boost::urls::parse_origin_form(r.target);
  if (!u) u = boost::urls::parse_absolute_uri(r.target);
  if (!u) return false;
  r.path = u->path();
  if (u->has_query()) r.rawQuery = std::string(u->encoded_query());
  return true;
}

// A request read whole.
struct Incoming {
  Request request;
  bool keepAlive = false;  // as the client asked
};

// Reads the next request, its header within the read deadline set before. What cannot be served gets its
// refusal here (431, 413, or 400 for a target that does not parse or an HTTP/1.1 request without Host);
// nothing when the connection ends.
std::optional<Incoming> readRequest(DeadlineSocket& sock, boost::beast::flat_buffer& buf,
                                    const HttpLimits& limits, const std::string& remote, bool viaLoopback) {
  auto parser = std::make_unique<RequestParser>();
  parser->header_limit(static_cast<std::uint32_t>(limits.headerBytes));
  parser->body_limit(limits.bodyBytes);
  if (!readHeader(sock, buf, *parser)) return std::nullopt;
  const Clock::time_point writeDeadline = Clock::now() + limits.write;
  if (!parser->is_done() && !readBody(sock, buf, *parser, writeDeadline)) return std::nullopt;
  http::request<http::string_body> req = parser->release();

  Incoming in;
  Request& r = in.request;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.version = static_cast<int>(req.version());
  r.remoteAddr = remote;
  if (!parseTarget(r) || (r.version >= 11 && req.find(http::field::host) == req.end())) {
    writeRefusal(sock, 400);
    return std::nullopt;
  }
  in.keepAlive = req.keep_alive();
  r.header = std::move(req.base());
  r.body = std::move(req.body());
  r.viaLoopback = viaLoopback;
  r.writeDeadline = writeDeadline;
  return in;
}

void runHandler(const Handler& handler, DeadlineSocket& sock, ConnWriter& w, Request& r) {
  try {
    handler(w, r);
  } catch (...) {
    // Nothing of the answer has left yet: the buffered part is dropped for a plain 500.
    if (!w.taken()) {
      sock.SetWriteDeadline(r.writeDeadline);
      writeRefusal(sock, 500);
    }
    throw;
  }
}

// Writes the handler's buffered answer within the request's write deadline, with a Date and a sniffed
// Content-Type where the handler set none, and without a body where the status or a HEAD has none.
// keepAlive is what the server allows; the handler's "Connection: close" takes it back. True when the
// answer went out and the connection stays open.
bool writeAnswer(DeadlineSocket& sock, ConnWriter& w, const Request& r, bool keepAlive) {
  int status = w.status();
  http::response<http::string_body> res;
  res.version(r.version);
  res.result(static_cast<unsigned>(status));
  for (const auto& f : w.fields()) res.insert(f.name_string(), f.value());
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
  bool allowed = bodyAllowed(status);
  if (allowed) {
    if (res.find(http::field::content_type) == res.end() && !w.body().empty()) {
      res.set(http::field::content_type, DetectContentType(w.body()));
    }
    res.body() = std::move(w.body());
    res.content_length(res.body().size());
  }
  if (boost::iequals(res[http::field::connection], "close")) keepAlive = false;
  res.keep_alive(keepAlive);
  sock.SetWriteDeadline(r.writeDeadline);
  boost::system::error_code ec;
  if (r.method == "HEAD" || !allowed) {
    http::response_serializer<http::string_body> sr(res);
    http::write_header(sock, sr, ec);
  } else {
    http::write(sock, res, ec);
  }
  return !ec && keepAlive;
}

}  // namespace

base::Error CheckListenAddress(const std::string& address) {
  auto la = resolveListen(address);
  return la.ok() ? base::Error() : la.error();
}

std::shared_ptr<HttpServer> HttpServer::Make(Handler handler, const base::Logger& errorLog,
                                             HttpLimits limits) {
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(handler), errorLog, limits));
}

HttpServer::HttpServer(Handler handler, const base::Logger& errorLog, HttpLimits limits)
    : handler_(std::move(handler)), log_(errorLog), limits_(withBudget(std::move(limits))) {}

HttpServer::~HttpServer() {
  if (lfd_ >= 0) ::close(lfd_);
}

bool HttpServer::LoopbackOnly() const {
  std::lock_guard lk(mu_);
  return loopback_;
}

int HttpServer::Port() const {
  std::lock_guard lk(mu_);
  return port_;
}

base::Error HttpServer::Listen(const std::string& address) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return base::Error(kServerClosed);
  }
  auto la = resolveListen(address);
  if (!la.ok()) return la.error();
  std::string prefix = "listen tcp " + address + ": ";
  int fd = ::socket(la->sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(prefix + "socket: " + base::ErrnoText(errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (la->dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&la->sa), la->len) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error(prefix + "bind: " + base::ErrnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error(prefix + "listen: " + base::ErrnoText(err));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  std::lock_guard lk(mu_);
  if (stopping_) {
    ::close(fd);
    return base::Error(kServerClosed);
  }
  lfd_ = fd;
  address_ = address;
  loopback_ = isLoopback(bound);
  port_ = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  serving_ = true;
  return {};
}

base::Error HttpServer::Serve() {
  int lfd;
  {
    std::lock_guard lk(mu_);
    if (stopping_ || lfd_ < 0) {
      serving_ = false;
      cv_.notify_all();
      return base::Error(kServerClosed);
    }
    lfd = lfd_;
  }
  base::Error result(kServerClosed);
  const std::shared_ptr<ConnectionBudget>& budget = limits_.connections;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    // A place under the cap first: while none is free, connections wait in the kernel's backlog.
    std::optional<ConnectionBudget::Slot> slot = budget->TryAcquire();
    if (!slot) {
      closeIdle();
      slot = budget->Acquire([this] { return stopping_.load(); });
      if (!slot) break;
    }
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      {
        std::lock_guard lk(mu_);
        if (stopping_) break;
      }
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EPROTO) continue;
      // Only a listener that is no socket any more cannot go on; anything else (out of descriptors or
      // memory, a network error the kernel passes on) fails this one accept.
      if (err == EBADF || err == ENOTSOCK || err == EINVAL || err == EFAULT) {
        result = base::Error("accept tcp " + address_ + ": " + base::ErrnoText(err));
        break;
      }
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      log_.Print("http: Accept error: accept tcp " + address_ + ": " + base::ErrnoText(err) +
                 "; retrying in " + std::to_string(backoff.count()) + "ms");
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->accepted = Clock::now();
    c->remote = formatPeer(peer);
    c->slot = std::move(*slot);
    {
      std::lock_guard lk(mu_);
      if (stopping_) {
        ::close(fd);
        break;
      }
      conns_[c.get()] = c;
    }
    // A connection that gets no task (no thread to be had, no memory) is closed: it alone fails.
    base::Error started;
    try {
      started = base::Spawn("console connection", [self = shared_from_this(), c] { self->serveConn(c); });
    } catch (const std::exception& e) {
      started = base::Error(e.what());
    }
    if (!started.ok()) {
      log_.Print("http: cannot serve a connection: " + started.message());
      forget(c, true);
    }
  }
  std::lock_guard lk(mu_);
  ::close(lfd_);
  lfd_ = -1;
  serving_ = false;
  cv_.notify_all();
  return result;
}

bool HttpServer::Shutdown(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  stopping_ = true;
  if (lfd_ >= 0) ::shutdown(lfd_, SHUT_RDWR);
  for (auto& [p, c] : conns_) {
    if (c->st != ConnState::Active) ::shutdown(c->fd, SHUT_RDWR);
  }
  limits_.connections->Wake();  // a Serve that waits for a place sees the stop
  return cv_.wait_until(lk, deadline, [&] { return active_ == 0 && !serving_; });
}

void HttpServer::closeIdle() {
  std::lock_guard lk(mu_);
  for (auto& [p, c] : conns_) {
    if (c->st == ConnState::Idle) ::shutdown(c->fd, SHUT_RDWR);
  }
}

bool HttpServer::enter(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  if (c->st != ConnState::Active) ++active_;
  c->st = ConnState::Active;
  return true;
}

bool HttpServer::leaveActive(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu_);
  if (c->st == ConnState::Active) --active_;
  c->st = ConnState::Idle;
  if (stopping_) cv_.notify_all();
  // The accept loop shuts the idle connections once, when it finds every place taken, and then waits for a
  // place. One that turns idle after that would keep its place for the whole idle limit: at the cap it
  // goes instead. Asked under mu_, so either closeIdle sees this connection idle or this sees the cap.
  return !stopping_ && !limits_.connections->Exhausted();
}

void HttpServer::forget(const std::shared_ptr<Conn>& c, bool close) {
  {
    std::lock_guard lk(mu_);
    if (c->st == ConnState::Active) --active_;
    c->st = ConnState::Idle;
    conns_.erase(c.get());
    cv_.notify_all();
  }
  if (close) {
    ::close(c->fd);
    c->slot.reset();
  }
}

// The outermost frame of a connection's task: whatever fails in it ends this connection only.
void HttpServer::serveConn(const std::shared_ptr<Conn>& c) {
  std::string failure;
  try {
    serveRequests(c);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty())
    log_.Print("http: panic serving " + c->remote + ": " + base::LogValue(failure, base::kLogLineLimit));
  forget(c, !c->taken);
}

void HttpServer::serveRequests(const std::shared_ptr<Conn>& c) {
  DeadlineSocket sock(c->fd);
  auto buf = std::make_unique<boost::beast::flat_buffer>();
  for (bool first = true;; first = false) {
    if (!awaitRequest(sock, *buf, first, c->accepted, limits_)) return;
    if (!enter(c)) return;
    // loopback_ is set by Listen before any connection task exists.
    std::optional<Incoming> in = readRequest(sock, *buf, limits_, c->remote, loopback_);
    if (!in) return;
    ConnWriter w(c->fd, *buf, c->slot, c->taken);
    runHandler(handler_, sock, w, in->request);
    if (w.taken()) return;
    // At the cap a kept-alive connection would hold a place that a waiting one needs.
    const bool keepAlive = in->keepAlive && !stopping_ && !limits_.connections->Exhausted();
    if (!writeAnswer(sock, w, in->request, keepAlive)) return;
    if (!leaveActive(c)) return;
  }
}

}  // namespace orvidel::web
