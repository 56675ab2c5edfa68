#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvidel::net {

// A proxy to go through: an HTTP proxy (CONNECT tunnels, or absolute-form requests for plain HTTP) or a
// SOCKS5 proxy. Credentials come from the proxy address's user information.
struct Proxy {
  enum class Kind { kHttp, kSocks5 };
  Kind kind = Kind::kHttp;
  std::string host;  // name or address, without brackets
  uint16_t port = 0;
  bool hasCredentials = false;
  std::string user;      // decoded
  std::string password;  // decoded
  std::string display;   // the address for messages, password masked
};

// Reads a proxy address as the environment gives it: a value without a scheme means http://. The schemes
// are http, socks5 and socks5h (which resolves at the proxy, as socks5 does here anyway).
base::Result<Proxy> ParseProxy(std::string_view value);

// The proxy settings of the process: HTTP_PROXY, HTTPS_PROXY and NO_PROXY (each also in lower case, the
// upper-case name winning when both are set and not empty).
struct ProxyEnv {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  static ProxyEnv FromEnvironment();
};

// Decides the proxy for a target: https and wss use the HTTPS proxy, http and ws the HTTP proxy (there is
// no fall-back from one to the other). localhost and loopback addresses always go direct. NO_PROXY is a
// comma-separated list of "*", host names (matching the name and its subdomains), ".name" (subdomains only,
// "*.name" the same), IP addresses and CIDR ranges, each optionally with ":port".
class ProxyResolver {
 public:
  explicit ProxyResolver(ProxyEnv env);
  static ProxyResolver FromEnvironment() { return ProxyResolver(ProxyEnv::FromEnvironment()); }

  // Nothing means a direct connection; a failure means the configured proxy cannot be used.
  base::Result<std::optional<Proxy>> ProxyFor(std::string_view scheme, std::string_view host,
                                              uint16_t port) const;

 private:
  struct DomainMatch {
    std::string suffix;  // with a leading dot
    std::string port;
    bool matchHost;  // the entry named the host itself too, not only its subdomains
  };
  struct IpMatch {
    std::vector<unsigned char> addr;  // 4 or 16 bytes
    int prefix;                       // -1 for a single address
    std::string port;
  };
  bool UseProxy(std::string_view host, uint16_t port) const;

  ProxyEnv env_;
  bool all_ = false;
  std::vector<DomainMatch> domains_;
  std::vector<IpMatch> ips_;
};

// The default port of a scheme: 443 for https and wss, else 80.
uint16_t DefaultPort(std::string_view scheme);

}  // namespace orvidel::net
