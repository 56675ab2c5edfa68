#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.h"

namespace orvidel::web {

// The clean form of a request path: "" becomes "/", a leading "/" is added, "." and ".." are resolved
// and repeated slashes collapsed; a trailing slash stays.
std::string CleanPath(std::string_view p);

// The path for a Location header: every byte outside the unreserved characters, the sub-delimiters, ":",
// "@" and "/" is percent-encoded, so a redirect can never name another host or break the header.
std::string EscapeLocationPath(std::string_view p);

// Whether a Host header names this machine's loopback: "localhost" (any case), a 127.0.0.0/8 address or
// [::1], each with or without a port.
bool IsLoopbackHost(std::string_view host);

// A route table: routes tried in the order they were added, each an exact path, a path prefix or a group
// of routes under a prefix, with the layers of its table around the handler (the first layer added is the
// outermost). Every route accepts every method. Built before serving and only read afterwards, so any
// number of requests may use it at once.
class Router {
 public:
  void Use(Layer layer);
  void Handle(std::string path, Handler handler);
  // The handler sees the path with the prefix removed.
  void HandlePrefix(std::string prefix, Handler handler, bool strip);
  // A group of routes under the prefix, with layers of its own inside this table's layers. A path under
  // the prefix that none of its routes takes is tried on the later routes of this table.
  Router& Group(std::string prefix);

  // The handler of the path, wrapped in every layer on its way, made anew for this request; nothing
  // when no route takes the path.
  std::optional<Handler> Match(const std::string& path) const;

  // The whole answer: for a loopback listener, a Host that is not loopback gets 403; a path that is not
  // clean gets 301 to its clean form; a path that no route takes gets 404; all before any layer runs.
  // Otherwise the matched handler runs.
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  enum class Kind { Exact, Prefix, Group };
  struct Route {
    Kind kind;
    std::string path;
    bool strip = false;
    Handler handler;
    std::unique_ptr<Router> group;
  };
  std::optional<Handler> matchInner(const std::string& path) const;

  std::vector<Layer> layers_;
  std::vector<Route> routes_;
};

}  // namespace orvidel::web
