/*
 * Carries out the steps of opening a client connection: turning a host into addresses, connecting
 * to them in order, tunnelling through an HTTP or SOCKS5 proxy, and the TLS handshake, plus the
 * error wording these steps share. OpenTcp chains Resolve, ConnectAny and, for a proxy, one of the
 * tunnel functions; TlsHandshake is a separate step on a stream over such a socket. Each network
 * step returns its failure as a base::Error. A Watchdog on the same io_context runs its abort
 * action when the earlier of its deadline and its idle limit passes, which makes the pending step
 * fail.
 */
#include "net/asio_tsan.h"  // first: see there

#include "net/dialer.h"

#include <netdb.h>
#include <nss.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/oserror.h"
#include "base/spawn.h"
#include "base/text.h"
#include "net/url.h"

namespace orvidel::net {

namespace http = boost::beast::http;
// Awaiting with this token yields the error code (and byte count) as a tuple instead of throwing,
// so every step below checks its codes itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

ProxyFunc EnvironmentProxy() {
  return [](std::string_view scheme, std::string_view host, uint16_t port) {
    return ProxyResolver::FromEnvironment().ProxyFor(scheme, host, port);
  };
}

ProxyFunc FixedProxy(Proxy proxy) {
  // The target is ignored: every connection goes through the same proxy.
  return [proxy](std::string_view, std::string_view, uint16_t) { return std::optional<Proxy>(proxy); };
}

std::string Target::HostPort() const {
  // Only an IPv6 address holds a colon, and it needs brackets: ::1 with port 80 gives [::1]:80.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string ErrorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return base::ErrnoText(ec.value());
  }
  if (ec == asio::error::eof) return "EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL's reason text, without the library and function parts that asio appends.
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason) return reason;
  }
  std::string m = ec.message();
  // Other categories, such as Beast's HTTP parser errors, keep their message with only the first
  // letter lowered, to match the lower-case wording above.
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

std::string ExceptionText(const std::exception& e) {
  // Boost's system_error is tried first, so an Asio or Beast failure is worded by ErrorText with
  // its own category, and a standard one by its errno value alone.
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) return ErrorText(se->code());
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return base::ErrnoText(se->code().value());
  return e.what();
}

// ---- Watchdog ----

void Watchdog::SetDeadline(Clock::time_point at, std::string message) {
  deadline_ = at;
  deadlineMessage_ = std::move(message);
  Arm();
}

void Watchdog::ClearDeadline() {
  // The pending wait keeps running; when it fires, Check finds no deadline and re-arms for the
  // idle limit alone, or leaves the timer unarmed.
  deadline_.reset();
}

void Watchdog::SetIdle(std::chrono::nanoseconds limit, std::string message) {
  idle_ = limit;
  idleMessage_ = std::move(message);
  last_ = Clock::now();
  Arm();
}

void Watchdog::Stop() {
  stopped_ = true;
  // stopped_ turns later Arm and Check calls into no-ops; the cancelled wait's handler sees an
  // error and returns.
  timer_.cancel();
}

void Watchdog::Arm() {
  if (stopped_ || expired_) return;
  std::optional<Clock::time_point> next = deadline_;
  // The timer is set for whichever comes first: with a deadline 30 s away, an idle limit of 10 s
  // and last_ now, it fires in 10 s. Touch only moves last_; the early wake-up then finds the idle
  // time not yet passed, and Arm runs again from the new last_.
  if (idle_.count() > 0) {
    auto idleAt = last_ + idle_;
    if (!next || idleAt < *next) next = idleAt;
  }
  if (!next) return;
  // Re-arming cancels a pending wait, whose handler then sees operation_aborted and does nothing.
  timer_.expires_at(*next);
  armed_ = true;
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    Check();
  });
}

void Watchdog::Check() {
  if (stopped_ || expired_) return;
  auto now = Clock::now();
  // The deadline is checked first, so when both have passed its message is reported; once expired_
  // is set, every later Arm and Check returns at once, so abort_ runs at most once.
  if (deadline_ && now >= *deadline_) {
    expired_ = deadlineMessage_;
  } else if (idle_.count() > 0 && now >= last_ + idle_) {
    expired_ = idleMessage_;
  } else {
    Arm();
    return;
  }
  if (abort_) abort_();
}

// ---- Resolution ----

base::Result<std::vector<tcp::endpoint>> Resolve(const std::string& host, uint16_t port,
                                                 Watchdog::Clock::time_point deadline) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};

  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<tcp::endpoint> endpoints;
  };
  // The state is shared through a shared_ptr and host is copied into the task because, on a
  // timeout, this function returns while getaddrinfo may still be running; the task then writes
  // into state that nobody waits on.
  auto lookup = std::make_shared<Lookup>();
  // The C library's own sources only, whatever /etc/nsswitch.conf names: in the statically linked program
  // another source would be a shared module loaded into it at run time, which works only with the C
  // library it was linked with and may bring down the process with any other.
  static std::once_flag builtInSources;
  // It refuses only an unknown database or a malformed list, both fixed here, or memory that ran out.
  std::call_once(builtInSources, [] { (void)__nss_configure_lookup("hosts", "files dns"); });
  base::Error started = base::Spawn("name lookup", [lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it ignores loopback, so in a namespace with only lo even localhost would fail.
    addrinfo* res = nullptr;
    // No service is asked for; the port is written into each endpoint afterwards.
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<tcp::endpoint> eps;
    for (addrinfo* ai = res; rc == 0 && ai; ai = ai->ai_next) {
      tcp::endpoint ep;
      if (ai->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      ep.port(port);
      eps.push_back(ep);
    }
    if (res) freeaddrinfo(res);
    std::lock_guard lk(lookup->mu);
    lookup->done = true;
    lookup->rc = rc;
    lookup->endpoints = std::move(eps);
    lookup->cv.notify_all();
  });
  if (started) return base::Error("lookup " + host + ": " + started.message());
  std::unique_lock lk(lookup->mu);
  // The calling thread blocks here until the task signals or the deadline passes; on a timeout the
  // task is left to finish on its own.
  if (!lookup->cv.wait_until(lk, deadline, [&] { return lookup->done; })) {
    return base::Error::Timeout("lookup " + host + ": i/o timeout");
  }
  if (lookup->rc != 0) {
    // EAI_NONAME and EAI_NODATA both read as no such host; other codes use the resolver's own
    // text.
    std::string why =
        lookup->rc == EAI_NONAME || lookup->rc == EAI_NODATA ? "no such host" : gai_strerror(lookup->rc);
    return base::Error("lookup " + host + ": " + why);
  }
  // A successful lookup can still give no usable endpoint, for example when every address was too
  // long for an endpoint and was skipped.
  if (lookup->endpoints.empty()) return base::Error("lookup " + host + ": no such host");
  return lookup->endpoints;
}

// ---- TCP ----

asio::awaitable<base::Error> ConnectAny(tcp::socket& sock, const std::vector<tcp::endpoint>& endpoints) {
  base::Error last("no addresses");
  for (const auto& ep : endpoints) {
    boost::system::error_code ec;
    if (sock.is_open()) sock.close(ec);
    // Asio opens sockets without close-on-exec; a child started meanwhile must not inherit this one.
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = base::Error("dial tcp " + ep.address().to_string() + ": socket: " + base::ErrnoText(errno));
      continue;
    }
    sock.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = base::Error("dial tcp: " + ErrorText(ec));
      continue;
    }
    auto [cec] = co_await sock.async_connect(ep, kAwait);
    std::string label = ep.address().is_v6()
                            ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                            : ep.address().to_string() + ":" + std::to_string(ep.port());
    if (!cec) {
      // Nagle's algorithm is turned off; a failure to do so is ignored and the connection still
      // counts.
      sock.set_option(tcp::no_delay(true), ec);
      co_return base::Error();
    }
    last = base::Error("dial tcp " + label + ": " + ErrorText(cec));
    if (cec == asio::error::operation_aborted) break;  // the watchdog ended the dial
  }
  boost::system::error_code ignored;
  // When every endpoint fails, the socket is left closed and the last address's error is returned;
  // with an empty list that error is "no addresses".
  sock.close(ignored);
  co_return last;
}

// ---- Proxies ----

asio::awaitable<base::Error> HttpConnectTunnel(tcp::socket& sock, const Proxy& proxy, const Target& target) {
  // The target is in authority form with version 11 (HTTP/1.1): for example.org port 443 the
  // request line is CONNECT example.org:443 HTTP/1.1.
  http::request<http::empty_body> req{http::verb::connect, target.HostPort(), 11};
  req.set(http::field::host, target.HostPort());
  if (proxy.hasCredentials)
    req.set(http::field::proxy_authorization, BasicAuthorization(proxy.user, proxy.password));
  auto [wec, wn] = co_await http::async_write(sock, req, kAwait);
  (void)wn;
  if (wec) co_return base::Error("proxyconnect tcp: " + ErrorText(wec));

  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body; the tunnel starts right after its header
  auto [rec, rn] = co_await http::async_read_header(sock, buf, parser, kAwait);
  (void)rn;
  if (rec) co_return base::Error("proxyconnect tcp: reading the proxy's answer: " + ErrorText(rec));
  const auto& res = parser.get();
  if (res.result_int() < 200 || res.result_int() > 299) {
    co_return base::Error("proxyconnect tcp: proxy " + proxy.display + " refused the tunnel to " +
                          target.HostPort() + ": " + std::to_string(res.result_int()) + " " +
                          std::string(res.reason()));
  }
  // The caller gets only the socket, not buf, so any bytes read past the header would be lost;
  // such an answer is refused.
  if (buf.size() != 0) co_return base::Error("proxyconnect tcp: proxy sent data before the tunnel was used");
  co_return base::Error();
}

namespace {

std::string SocksReplyText(unsigned code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown code " + std::to_string(code);
  }
}

}  // namespace

asio::awaitable<base::Error> Socks5Tunnel(tcp::socket& sock, const Proxy& proxy, const Target& target) {
  const std::string prefix =
      "socks connect tcp " + proxy.host + ":" + std::to_string(proxy.port) + "->" + target.HostPort() + ": ";
  // The lengths go out as single bytes in the authentication message, hence the 255 limit; an
  // empty user is refused as well.
  if (proxy.hasCredentials &&
      (proxy.user.empty() || proxy.user.size() > 255 || proxy.password.size() > 255)) {
    co_return base::Error(prefix + "invalid username/password");
  }
  // Greeting: version 5, the number of methods, then the methods. With credentials it offers no
  // authentication (0) and username/password (2); otherwise it offers only 0.
  std::string hello =
      proxy.hasCredentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  auto [e1, n1] = co_await asio::async_write(sock, asio::buffer(hello), kAwait);
  (void)n1;
  if (e1) co_return base::Error(prefix + ErrorText(e1));
  unsigned char choice[2];
  auto [e2, n2] = co_await asio::async_read(sock, asio::buffer(choice), kAwait);
  (void)n2;
  if (e2) co_return base::Error(prefix + ErrorText(e2));
  if (choice[0] != 5)
    co_return base::Error(prefix + "unexpected protocol version " + std::to_string(choice[0]));
  if (choice[1] == 0xff) co_return base::Error(prefix + "no acceptable authentication methods");
  // Method 2 needs a sub-negotiation: version 1, user length, user, password length, password.
  // Only the status byte of the answer is checked, and 0 means success.
  if (choice[1] == 2) {
    if (!proxy.hasCredentials)
      co_return base::Error(prefix + "proxy asks for credentials that were not given");
    std::string auth;
    auth += '\x01';
    auth += static_cast<char>(proxy.user.size());
    auth += proxy.user;
    auth += static_cast<char>(proxy.password.size());
    auth += proxy.password;
    auto [e3, n3] = co_await asio::async_write(sock, asio::buffer(auth), kAwait);
    (void)n3;
    if (e3) co_return base::Error(prefix + ErrorText(e3));
    unsigned char status[2];
    auto [e4, n4] = co_await asio::async_read(sock, asio::buffer(status), kAwait);
    (void)n4;
    if (e4) co_return base::Error(prefix + ErrorText(e4));
    if (status[1] != 0) co_return base::Error(prefix + "username/password authentication failed");
  } else if (choice[1] != 0) {
    co_return base::Error(prefix + "unsupported authentication method " + std::to_string(choice[1]));
  }

  // Request: version 5, command 1 (CONNECT) and a reserved 0, then the address. Literals go as 4
  // or 16 raw bytes; anything else goes as a name for the proxy to resolve.
  std::string req("\x05\x01\x00", 3);
  boost::system::error_code aec;
  auto addr = asio::ip::make_address(target.host, aec);
  if (!aec && addr.is_v4()) {
    req += '\x01';
    auto b = addr.to_v4().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!aec && addr.is_v6()) {
    req += '\x04';
    auto b = addr.to_v6().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    if (target.host.size() > 255) co_return base::Error(prefix + "host name too long");
    req += '\x03';
    req += static_cast<char>(target.host.size());
    req += target.host;
  }
  // The port goes out big-endian: 443 is sent as 0x01 0xBB.
  req += static_cast<char>(target.port >> 8);
  req += static_cast<char>(target.port & 0xff);
  auto [e5, n5] = co_await asio::async_write(sock, asio::buffer(req), kAwait);
  (void)n5;
  if (e5) co_return base::Error(prefix + ErrorText(e5));
  unsigned char head[4];
  auto [e6, n6] = co_await asio::async_read(sock, asio::buffer(head), kAwait);
  (void)n6;
  if (e6) co_return base::Error(prefix + ErrorText(e6));
  if (head[0] != 5) co_return base::Error(prefix + "unexpected protocol version " + std::to_string(head[0]));
  if (head[1] != 0) co_return base::Error(prefix + SocksReplyText(head[1]));
  // The reply's bound address and port are read and dropped so that the next byte on the socket is
  // the target's first. For a name of length 11 that is 13 more bytes.
  std::size_t rest = 0;
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    unsigned char len;
    auto [e7, n7] = co_await asio::async_read(sock, asio::buffer(&len, 1), kAwait);
    (void)n7;
    if (e7) co_return base::Error(prefix + ErrorText(e7));
    rest = len + 2u;
  } else {
    co_return base::Error(prefix + "unknown address type " + std::to_string(head[3]));
  }
  std::vector<unsigned char> bound(rest);
  auto [e8, n8] = co_await asio::async_read(sock, asio::buffer(bound), kAwait);
  (void)n8;
  if (e8) co_return base::Error(prefix + ErrorText(e8));
  co_return base::Error();
}

// ---- TLS ----

asio::awaitable<base::Error> TlsHandshake(asio::ssl::stream<tcp::socket>& stream, const std::string& host) {
  SSL* ssl = stream.native_handle();
  boost::system::error_code aec;
  asio::ip::make_address(host, aec);
  if (aec) {
    // Only a name is sent as SNI and matched against the certificate's names, with partial
    // wildcards such as w*.example.org not matching; an address literal is matched against the
    // certificate's IP addresses instead.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1)
      co_return base::Error("tls: cannot verify host name " + base::Quote(host));
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
    co_return base::Error("tls: cannot verify address " + base::Quote(host));
  }
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (!ec) co_return base::Error();
  // After a failed handshake, the verify result tells a certificate failure apart from other
  // failures such as a closed connection.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    co_return base::Error("tls: failed to verify certificate of " + host + ": " +
                          X509_verify_cert_error_string(verify));
  }
  co_return base::Error("tls: handshake with " + host + " failed: " + ErrorText(ec));
}

// ---- The whole TCP part ----

asio::awaitable<base::Error> OpenTcp(tcp::socket& sock, const TcpPlan& plan,
                                     Watchdog::Clock::time_point deadline) {
  if (!plan.proxy) {
    // Resolve waits synchronously, so the thread running the io_context, and with it the watchdog,
    // is held until the lookup ends or the deadline passes.
    auto eps = Resolve(plan.target.host, plan.target.port, deadline);
    if (!eps.ok()) co_return eps.error().Wrap("dial tcp");
    co_return co_await ConnectAny(sock, eps.value());
  }
  const Proxy& proxy = *plan.proxy;
  auto eps = Resolve(proxy.host, proxy.port, deadline);
  if (!eps.ok()) co_return eps.error().Wrap("proxyconnect tcp: dial tcp");
  if (auto err = co_await ConnectAny(sock, eps.value())) co_return err.Wrap("proxyconnect tcp");
  // A SOCKS5 proxy always gets a tunnel, whatever plan.tunnel says. Without a tunnel, an HTTP
  // proxy is returned connected and is spoken to directly.
  if (proxy.kind == Proxy::Kind::kSocks5) co_return co_await Socks5Tunnel(sock, proxy, plan.target);
  if (!plan.tunnel) co_return base::Error();
  co_return co_await HttpConnectTunnel(sock, proxy, plan.target);
}

}  // namespace orvidel::net
