// links: web
//
// The console's request path cleaning and the Location it redirects to, on arbitrary paths: nothing may
// end the process; a cleaned path is clean (rooted, no empty, "." or ".." element, a trailing slash only
// where the request had one) and cleaning it again changes nothing; it holds no element the request did
// not; its Location form holds only safe characters, cannot name another host, and decodes back to it.
// The Host check on the same bytes: a Host taken for loopback is a plain loopback name with at most a port.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/router.h"

using namespace orvidel::web;

namespace {

std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      out.push_back(p.substr(from, i - from));
      from = i + 1;
    }
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void CheckClean(std::string_view request) {
  const std::string clean = CleanPath(request);
  if (clean.empty() || clean[0] != '/') std::abort();
  if (CleanPath(clean) != clean) std::abort();
  const bool slash = !request.empty() && request.back() == '/';
  if (clean != "/" && (clean.back() == '/') != slash) std::abort();
  const auto given = Elements(request);
  // The elements between the leading slash and the trailing one, if any.
  std::string_view inner(clean);
  inner.remove_prefix(1);
  if (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  if (!inner.empty()) {
    for (std::string_view e : Elements(inner)) {
      if (e.empty() || e == "." || e == "..") std::abort();
      bool found = false;
      for (std::string_view g : given) found = found || g == e;
      if (!found) std::abort();
    }
  }

  const std::string loc = EscapeLocationPath(clean);
  // "//host" and "/\host" name another host in a browser's eyes.
  if (loc.rfind("//", 0) == 0 || loc.rfind("/\\", 0) == 0) std::abort();
  std::string decoded;
  for (std::size_t i = 0; i < loc.size(); ++i) {
    const auto c = static_cast<unsigned char>(loc[i]);
    if (c == '%') {
      if (i + 2 >= loc.size() || Hex(loc[i + 1]) < 0 || Hex(loc[i + 2]) < 0) std::abort();
      decoded += static_cast<char>(Hex(loc[i + 1]) * 16 + Hex(loc[i + 2]));
      i += 2;
      continue;
    }
    const bool safe =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (!safe) std::abort();
    decoded += static_cast<char>(c);
  }
  if (decoded != clean) std::abort();
}

void CheckHost(std::string_view host) {
  // The server's HTTP parser refuses a NUL in a header value, so no Host carries one.
  if (host.find('\0') != std::string_view::npos || !IsLoopbackHost(host)) return;
  std::string_view name = host;
  std::string_view port;
  if (!name.empty() && name[0] == '[') {
    const std::size_t end = name.find(']');
    if (end == std::string_view::npos) std::abort();
    port = name.substr(end + 1);
    name = name.substr(1, end - 1);
    if (name != "::1") std::abort();
  } else {
    const std::size_t colon = name.find(':');
    if (colon != std::string_view::npos) {
      port = name.substr(colon);
      name = name.substr(0, colon);
    }
    std::string lower;
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    in_addr a{};
    if (lower != "localhost" &&
        !(inet_pton(AF_INET, lower.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127))
      std::abort();
  }
  if (!port.empty()) {
    if (port[0] != ':') std::abort();
    for (char c : port.substr(1))
      if (c < '0' || c > '9') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckClean(text);
  CheckHost(text);
  return 0;
}
