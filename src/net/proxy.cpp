/*
 * Parses proxy addresses and decides from the proxy environment variables whether a target goes
 * through a proxy. FromEnvironment reads HTTP_PROXY, HTTPS_PROXY and NO_PROXY, preferring the
 * upper-case name when it is set and non-empty. The ProxyResolver constructor parses the NO_PROXY
 * list once into IP entries (exact or prefix) and domain suffixes. ProxyFor picks the variable by
 * scheme, asks UseProxy whether the host is exempt, and only then parses the value, so a malformed
 * value fails only requests that would use it.
 */
#include "net/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "net/url.h"

namespace orvidel::net {

namespace {

// 4 bytes for IPv4 (also for an IPv4-mapped IPv6 address, so both spellings compare equal), 16 for IPv6.
std::optional<std::vector<unsigned char>> ParseIP(std::string_view text) {
  // inet_pton needs a NUL-terminated string, hence the copy.
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) return std::vector<unsigned char>(buf + 12, buf + 16);
    return std::vector<unsigned char>(buf, buf + 16);
  }
  return std::nullopt;
}

bool IsLoopback(const std::vector<unsigned char>& ip) {
  // Any 127.x.x.x address counts for IPv4; for IPv6 only ::1 does.
  if (ip.size() == 4) return ip[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.data(), kOne, 16) == 0;
}

bool PrefixMatch(const std::vector<unsigned char>& net, int bits, const std::vector<unsigned char>& ip) {
  if (net.size() != ip.size()) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // Whole bytes first, then the high bits of the last one: for 20 bits, bytes 0 and 1 compare
    // fully and byte 2 under 0xf0. Different address families never match, and 0 bits matches
    // every address of the same family.
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((net[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; nothing when the text has no port part in that form.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return std::make_pair(std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2)));
  }
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A host with more than one colon, such as fe80::1, is a bare IPv6 address, not a host and a
  // port.
  if (s.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6
  return std::make_pair(std::string(s.substr(0, colon)), std::string(s.substr(colon + 1)));
}

// The proxy value for messages, password masked. A value written without a scheme begins with its user
// information, which the address form only recognises after "//".
std::string RedactProxy(std::string_view value) {
  if (value.find("://") != std::string_view::npos) return RedactURL(value);
  return RedactURL("//" + std::string(value)).substr(2);
}

// The upper-case variable wins only when non-empty; the lower-case one is used as it is, and when
// both are missing the result is an empty string.
const char* EnvAny(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v && *v) return v;
  v = std::getenv(lower);
  return v ? v : "";
}

}  // namespace

uint16_t DefaultPort(std::string_view scheme) {
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

base::Result<Proxy> ParseProxy(std::string_view value) {
  auto known = [](std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
  };
  boost::urls::url u;
  const std::string withScheme = "http://" + std::string(value);  // the parsed view points into it
  auto first = boost::urls::parse_uri_reference(value);
  // "host:port" reads as a scheme and a path, so a value is taken as http:// unless it names a scheme
  // with "://" itself; an unknown scheme named that way is refused rather than guessed at.
  bool namesScheme = value.find("://") != std::string_view::npos;
  if (first && (known(base::Lower(first->scheme())) || (namesScheme && first->has_scheme()))) {
    u = *first;
  } else if (auto second = boost::urls::parse_uri(withScheme)) {
    u = *second;
  } else if (first) {
    u = *first;
  } else {
    return base::Error("invalid proxy address " + base::Quote(RedactProxy(value)) + ": " +
                       first.error().message());
  }
  std::string scheme = base::Lower(u.scheme());
  Proxy p;
  p.display = RedactProxy(std::string_view(u.buffer()));
  if (scheme == "http") {
    p.kind = Proxy::Kind::kHttp;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    p.kind = Proxy::Kind::kSocks5;
  } else {
    return base::Error("proxy " + base::Quote(p.display) + ": unsupported proxy scheme " +
                       base::Quote(scheme));
  }
  p.host = u.host_address();
  if (p.host.empty())
    return base::Error("invalid proxy address " + base::Quote(p.display) + ": missing host");
  if (auto typed = MistypedPort(u)) {
    return base::Error("invalid proxy address " + base::Quote(p.display) + ": invalid port " +
                       base::Quote(*typed));
  }
  if (u.has_port() && !u.port().empty()) {
    auto n = base::ParseInt(u.port());
    // Besides the range 1 to 65535, the port must begin with a digit, so a leading sign is refused
    // whatever ParseInt makes of it.
    if (!n.ok() || n.value < 1 || n.value > 65535 || u.port()[0] < '0' || u.port()[0] > '9') {
      return base::Error("invalid proxy address " + base::Quote(p.display) + ": invalid port " +
                         base::Quote(u.port()));
    }
    p.port = static_cast<uint16_t>(n.value);
  } else {
    // Without a port, SOCKS5 proxies use 1080 and HTTP proxies 80.
    p.port = p.kind == Proxy::Kind::kSocks5 ? 1080 : 80;
  }
  if (u.has_userinfo()) {
    // Any user information sets hasCredentials, even when the user and password are empty.
    p.hasCredentials = true;
    p.user = u.user();
    p.password = u.password();
  }
  return p;
}

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv e;
  e.httpProxy = EnvAny("HTTP_PROXY", "http_proxy");
  e.httpsProxy = EnvAny("HTTPS_PROXY", "https_proxy");
  e.noProxy = EnvAny("NO_PROXY", "no_proxy");
  return e;
}

ProxyResolver::ProxyResolver(ProxyEnv env) : env_(std::move(env)) {
  std::string_view rest = env_.noProxy;
  while (true) {
    std::size_t comma = rest.find(',');
    // Entries are comma-separated, trimmed and lower-cased; empty ones are skipped.
    std::string entry = base::Lower(base::TrimSpace(rest.substr(0, comma)));
    if (!entry.empty()) {
      if (entry == "*") {
        // A * entry exempts every host and ends parsing, so later entries are not read.
        all_ = true;
        domains_.clear();
        ips_.clear();
        return;
      }
      std::size_t slash = entry.find('/');
      if (slash != std::string::npos) {
        auto ip = ParseIP(std::string_view(entry).substr(0, slash));
        auto bits = base::ParseInt(std::string_view(entry).substr(slash + 1));
        int max = ip ? static_cast<int>(ip->size() * 8) : 0;
        // An IPv4 range written in IPv6 notation counts its prefix over the 128 bits.
        if (ip && entry.find(':') < slash && ip->size() == 4 && bits.ok() && bits.value >= 96) {
          bits.value -= 96;
        }
        // A prefix beyond the address size, such as /33 for IPv4, drops the entry.
        if (ip && bits.ok() && bits.value >= 0 && bits.value <= max) {
          ips_.push_back({*ip, static_cast<int>(bits.value), ""});
        }
        // Anything else with a slash names no host and is ignored.
      } else {
        std::string host = entry, port;
        if (auto hp = SplitHostPort(entry)) {
          host = hp->first;
          port = hp->second;
          // An entry such as :80 has a port and no host, and is skipped.
          if (host.empty()) goto next;
        }
        if (auto ip = ParseIP(host)) {
          // Prefix -1 marks an exact address, matched together with its port when one was given.
          ips_.push_back({*ip, -1, port});
        } else if (!host.empty()) {
          // *.example.com and .example.com both become the suffix .example.com and match
          // subdomains only; example.com becomes the same suffix with matchHost set, so it also
          // matches example.com itself.
          if (host.rfind("*.", 0) == 0) host.erase(0, 1);
          bool matchHost = host[0] != '.';
          if (matchHost) host.insert(0, ".");
          domains_.push_back({host, port, matchHost});
        }
      }
    }
  next:
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

bool ProxyResolver::UseProxy(std::string_view hostIn, uint16_t portNum) const {
  std::string host = base::Lower(base::TrimSpace(hostIn));
  // The brackets are removed so that [::1] parses as an address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return false;
  auto ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return false;
  if (all_) return false;
  std::string port = std::to_string(portNum);
  if (ip) {
    for (const auto& m : ips_) {
      // Prefix entries carry no port and match any port; exact ones compare the port as decimal
      // text.
      if (m.prefix < 0) {
        if (m.addr == *ip && (m.port.empty() || m.port == port)) return false;
      } else if (PrefixMatch(m.addr, m.prefix, *ip)) {
        return false;
      }
    }
  }
  for (const auto& m : domains_) {
    bool hit = (host.size() >= m.suffix.size() &&
                host.compare(host.size() - m.suffix.size(), m.suffix.size(), m.suffix) == 0) ||
               (m.matchHost && host == std::string_view(m.suffix).substr(1));
    if (hit && (m.port.empty() || m.port == port)) return false;
  }
  return true;
}

base::Result<std::optional<Proxy>> ProxyResolver::ProxyFor(std::string_view scheme, std::string_view host,
                                                           uint16_t port) const {
  std::string s = base::Lower(scheme);
  const std::string* value = nullptr;
  // wss shares HTTPS_PROXY and ws shares HTTP_PROXY; any other scheme always connects directly.
  if (s == "https" || s == "wss") {
    value = &env_.httpsProxy;
  } else if (s == "http" || s == "ws") {
    value = &env_.httpProxy;
  }
  // An unset variable or an exempt host means a direct connection, not a failure.
  if (!value || value->empty()) return std::optional<Proxy>();
  if (!UseProxy(host, port)) return std::optional<Proxy>();
  auto p = ParseProxy(*value);
  if (!p.ok()) return p.error();
  return std::optional<Proxy>(std::move(p.value()));
}

}  // namespace orvidel::net
