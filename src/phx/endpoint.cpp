/*
 * Turns a channel endpoint address into the WebSocket URL that is dialled, and gives the delays
 * between failed dials and between rejoins. The URL is parsed with Boost.URL, its scheme, path and
 * query are rewritten on the parsed copy, and its buffer is printed. The delay functions are fixed
 * tables keyed by a count the caller keeps.
 */
#include "phx/endpoint.h"

#include <algorithm>
#include <boost/url.hpp>
#include <utility>
#include <vector>

#include "base/text.h"
#include "net/url.h"
#include "phx/message.h"

namespace orvidel::phx {

namespace {

constexpr std::string_view kSchemeError =
    "invalid scheme for websocket transport, must be 'ws://' or 'wss://'";

}  // namespace

base::Result<std::string> WebSocketURL(std::string_view address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return base::Error("parse " + base::Quote(address) + ": " + parsed.error().message());
  boost::urls::url u(*parsed);

  std::string scheme;
  if (u.has_scheme()) {
    std::string s = base::Lower(u.scheme());
    if (s == "http" || s == "ws")
      scheme = "ws";
    else if (s == "https" || s == "wss")
      scheme = "wss";
    else
      return base::Error(std::string(kSchemeError));
  } else {
    // Only the literal port text "443" picks wss; no port or any other port stays ws.
    scheme = u.port() == "443" ? "wss" : "ws";
  }
  u.set_scheme(scheme);

  // Trailing slashes are trimmed first, so "/socket/" and "/socket" both give "/socket/websocket",
  // and "/" gives "/websocket".
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.set_encoded_path(path + "/websocket");

  std::vector<std::pair<std::string, std::string>> params;
  if (u.has_query()) {
    for (auto p : u.params()) {
      // A vsn already in the address is dropped, so only ours is sent.
      if (p.key == "vsn") continue;
      params.emplace_back(p.key, p.has_value ? p.value : "");
    }
  }
  params.emplace_back("vsn", std::string(kProtocolVersion));
  // The sort is stable, so repeated keys keep their order. For example, "?b=2&vsn=1&a" becomes
  // "a=&b=2&vsn=2.0.0", and a key without a value gains an empty one.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += net::QueryEscape(k) + "=" + net::QueryEscape(v);
  }
  u.set_encoded_query(query);
  u.remove_fragment();
  return std::string(u.buffer());
}

std::chrono::milliseconds SocketReconnectAfter(int64_t attempt) {
  using std::chrono::milliseconds;
  switch (attempt) {
    case 1:
      return milliseconds(100);
    case 2:
      return milliseconds(1000);
    case 3:
      return milliseconds(5000);
    case 4:
      return milliseconds(10000);
    case 5:
      return milliseconds(30000);
    default:
      return milliseconds(60000);
  }
}

std::chrono::milliseconds RejoinAfter(int64_t tries) {
  using std::chrono::milliseconds;
  // Zero and negative counts get the first delay.
  if (tries <= 1) return milliseconds(1000);
  switch (tries) {
    case 2:
      return milliseconds(2000);
    case 3:
      return milliseconds(5000);
    default:
      return milliseconds(10000);
  }
}

}  // namespace orvidel::phx
