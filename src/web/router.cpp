/*
 * Normalizes request paths and Host headers, then dispatches each request through a Router's
 * ordered routes. Serve rejects a non-loopback Host on a loopback listener and redirects an
 * unclean path using CleanPath and EscapeLocationPath. It then calls Match, which finds the
 * handler with matchInner and wraps it in the table's layers. Groups are nested Routers reached
 * from matchInner, and each adds its own layers.
 */
#include "web/router.h"

#include <arpa/inet.h>

#include <cctype>

#include "base/path.h"
#include "base/text.h"

namespace orvidel::web {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string full = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = base::path::Clean(full);
  // The trailing slash is restored after cleaning unless the result is already "/". For example,
  // "a/./b/" becomes "/a/b/".
  if (full.back() == '/' && np != "/") np += '/';
  return np;
}

std::string EscapeLocationPath(std::string_view p) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool keep = std::isalnum(c) ||
                std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    // Bytes of 0x80 and above are always encoded, whatever isalnum reports for them in the current
    // locale; byte 0xC3 becomes "%C3".
    if (c >= 0x80) keep = false;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host[0] == '[') {
    std::size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    name = host.substr(1, end - 1);
    std::string_view rest = host.substr(end + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      rest.remove_prefix(1);
      for (char c : rest) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      }
    }
    // Inside brackets only the literal text "::1" counts. "[::1]:8080" passes because its port is
    // all digits.
    return name == "::1";
  }
  std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    for (char c : host.substr(colon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  if (base::EqualIgnoreCase(name, "localhost")) return true;
  in_addr a;
  std::string n(name);
  if (inet_pton(AF_INET, n.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

void Router::Use(Layer layer) {
  layers_.push_back(std::move(layer));
}

void Router::Handle(std::string path, Handler handler) {
  routes_.push_back(Route{Kind::Exact, std::move(path), false, std::move(handler), nullptr});
}

void Router::HandlePrefix(std::string prefix, Handler handler, bool strip) {
  routes_.push_back(Route{Kind::Prefix, std::move(prefix), strip, std::move(handler), nullptr});
}

Router& Router::Group(std::string prefix) {
  routes_.push_back(Route{Kind::Group, std::move(prefix), false, nullptr, std::make_unique<Router>()});
  return *routes_.back().group;
}

std::optional<Handler> Router::matchInner(const std::string& path) const {
  for (const Route& rt : routes_) {
    switch (rt.kind) {
      case Kind::Exact:
        if (path == rt.path) return rt.handler;
        break;
      case Kind::Prefix:
        // A prefix is a plain byte comparison. With strip, prefix "/static/" hands the handler
        // "app.css" for "/static/app.css", and the full path is restored after the handler
        // returns.
        if (path.compare(0, rt.path.size(), rt.path) == 0) {
          if (!rt.strip) return rt.handler;
          std::size_t n = rt.path.size();
          Handler inner = rt.handler;
          return Handler([inner, n](ResponseWriter& w, Request& r) {
            std::string full = r.path;
            r.path = full.substr(n);
            inner(w, r);
            r.path = std::move(full);
          });
        }
        break;
      case Kind::Group:
        if (path.compare(0, rt.path.size(), rt.path) == 0) {
          // A miss inside the group falls through to the later routes of this table.
          if (auto h = rt.group->Match(path)) return h;
        }
        break;
    }
  }
  return std::nullopt;
}

std::optional<Handler> Router::Match(const std::string& path) const {
  std::optional<Handler> h = matchInner(path);
  if (!h) return h;
  // Applied from last to first, so layers A then B give A(B(h)), and A runs first.
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) h = (*it)(std::move(*h));
  return h;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  if (r.viaLoopback && !IsLoopbackHost(r.Header("Host"))) {
    Error(w, "Forbidden - Host header not allowed", 403);
    return;
  }
  if (r.path != "*") {
    std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      std::string loc = EscapeLocationPath(clean);
      if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
      Redirect(w, r, loc, 301);
      return;
    }
  }
  if (auto h = Match(r.path)) {
    (*h)(w, r);
    return;
  }
  NotFound(w, r);
}

}  // namespace orvidel::web
