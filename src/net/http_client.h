#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/dialer_fwd.h"

namespace orvidel::net {

// The User-Agent of every request: "orvidel/" and the program version.
std::string UserAgent();

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http or https; user information becomes Basic authorization
  Headers headers;
  std::string body;
  // The whole exchange (connection, redirects, header and body) must finish within this; zero is no limit.
  std::chrono::milliseconds timeout{0};
  // Longest wait for the peer's next bytes once connected; zero is no limit.
  std::chrono::milliseconds idleTimeout{0};
  // Limit for each connection's set-up: resolution, TCP, proxy tunnel and TLS handshake.
  std::chrono::milliseconds connectTimeout{30000};
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  Headers headers;   // as received, except that a body decoded from gzip loses Content-Encoding and -Length
  std::string body;  // the whole body (Do only)
  std::string url;   // the address that answered, after redirects
  // The first value of a header, by case-insensitive name; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A struct, not a Result: a failure while the body is read comes with the answer's header as received.
struct HttpResult {
  // A time limit that passed (the request's, the idle limit or a connection set-up) is a failure of the
  // time-out kind (IsTimeout).
  base::Error error;
  bool inBody = false;  // the failure came while the body was read, after the header had been accepted
  HttpResponse response;
  bool ok() const { return !error; }
};

// Receives a streamed answer: the header once (a failure stops the transfer and becomes the result), then
// the decoded body in pieces.
struct BodyHandler {
  std::function<base::Error(const HttpResponse& head)> onHeader;
  std::function<base::Error(std::string_view data)> onData;
};

struct HttpClientOptions {
  ProxyFunc proxy;  // empty: from the environment at each request
  std::string userAgent = UserAgent();
  std::size_t maxBody = 16 << 20;  // largest body that Do reads into memory
};

// An HTTP/1.1 client: one connection per request, TLS with the system's trusted roots, proxies, at most 10
// redirects (301, 302 and 303 turn into a body-less GET, 307 and 308 repeat the request), gzip offered and
// decoded. Failures read like "Post \"https://h/x\": <why>", with any password in the address masked.
class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(HttpClientOptions opts) : opts_(std::move(opts)) {}

  // The whole answer in memory.
  HttpResult Do(const HttpRequest& req) const;
  // The answer streamed to the handler; memory stays constant whatever the body's size.
  HttpResult Stream(const HttpRequest& req, const BodyHandler& handler) const;

 private:
  HttpClientOptions opts_;
};

}  // namespace orvidel::net
