#pragma once

// The connection set-up shared by the HTTP and WebSocket clients: name resolution, TCP to each resolved
// address in order, an HTTP CONNECT or SOCKS5 tunnel through a proxy, and TLS with the peer verified. The
// steps are coroutines on an io_context that the caller runs; a Watchdog on the same io_context bounds them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/dialer_fwd.h"
#include "net/proxy.h"

namespace orvidel::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The proxy function that reads the process's environment at each call.
ProxyFunc EnvironmentProxy();

// Where a connection goes.
struct Target {
  std::string scheme;  // http, https, ws or wss
  std::string host;    // name or address, without brackets
  uint16_t port = 0;
  bool Tls() const { return scheme == "https" || scheme == "wss"; }
  std::string HostPort() const;  // host:port, with brackets around an IPv6 address
};

// Bounds the steps on one io_context: an overall deadline and an idle limit (no progress for so long).
// When one passes it runs the abort action, which closes the sockets so that the pending step fails; the
// step's owner then reports Expired() instead of the step's own error. Single-threaded, like its io_context.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Watchdog(asio::io_context& ioc) : timer_(ioc) {}

  void OnExpiry(std::function<void()> abort) { abort_ = std::move(abort); }
  void SetDeadline(Clock::time_point at, std::string message);
  void ClearDeadline();
  void SetIdle(std::chrono::nanoseconds limit, std::string message);
  void Touch() { last_ = Clock::now(); }
  void Stop();

  bool expired() const { return expired_.has_value(); }
  const std::string& message() const { return *expired_; }

 private:
  void Arm();
  void Check();

  asio::steady_timer timer_;
  std::function<void()> abort_;
  std::optional<Clock::time_point> deadline_;
  std::string deadlineMessage_;
  std::chrono::nanoseconds idle_{0};
  std::string idleMessage_;
  Clock::time_point last_ = Clock::now();
  std::optional<std::string> expired_;
  bool armed_ = false;
  bool stopped_ = false;
};

// Resolves a host name (an address literal needs no lookup), waiting no later than the deadline. The lookup
// runs in a task of its own, so a hanging resolver cannot hold the caller past its deadline. Names are looked
// up in /etc/hosts, then with the DNS servers of /etc/resolv.conf, whatever /etc/nsswitch.conf says; other
// sources of names (mDNS, systemd-resolved's module, directory services) are not asked.
base::Result<std::vector<tcp::endpoint>> Resolve(const std::string& host, uint16_t port,
                                                 Watchdog::Clock::time_point deadline);

// TCP to each endpoint in order until one answers; the socket is opened close-on-exec.
asio::awaitable<base::Error> ConnectAny(tcp::socket& sock, const std::vector<tcp::endpoint>& endpoints);

// Asks an HTTP proxy, already connected on sock, for a tunnel to target (CONNECT, with Basic credentials
// from the proxy address).
asio::awaitable<base::Error> HttpConnectTunnel(tcp::socket& sock, const Proxy& proxy, const Target& target);

// Asks a SOCKS5 proxy, already connected on sock, for a connection to target (user and password
// authentication when the proxy address carries them; the target's name is resolved by the proxy).
asio::awaitable<base::Error> Socks5Tunnel(tcp::socket& sock, const Proxy& proxy, const Target& target);

// Runs the TLS handshake for host with SNI for names and verification of the certificate against the name
// or address.
asio::awaitable<base::Error> TlsHandshake(asio::ssl::stream<tcp::socket>& stream, const std::string& host);

// The whole TCP part of a dial: resolution, TCP to the target or its proxy, and the tunnel (unless
// `tunnel` is false and the proxy is an HTTP proxy, which then is the peer itself). The resolution waits no
// longer than the deadline; the rest is bounded by the caller's watchdog.
struct TcpPlan {
  Target target;
  std::optional<Proxy> proxy;
  bool tunnel = true;
};
asio::awaitable<base::Error> OpenTcp(tcp::socket& sock, const TcpPlan& plan,
                                     Watchdog::Clock::time_point deadline);

// The lower-case text of an error, in the system's wording for operating-system errors.
std::string ErrorText(const boost::system::error_code& ec);

// The text of an exception thrown by Asio, Beast or the standard library, in the same wording: a system
// error gives its error's text alone ("too many open files" for an io_context that got no eventfd), any
// other its what().
std::string ExceptionText(const std::exception& e);

}  // namespace orvidel::net
