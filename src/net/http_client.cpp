#include "net/asio_tsan.h"  // first: see there

#include "net/http_client.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>

#include "base/log.h"
#include "base/oserror.h"
#include "base/panic.h"
#include "base/text.h"
#include "build_info.h"
#include "net/dialer.h"
#include "net/gzip.h"
#include "net/tls.h"
#include "net/url.h"

namespace orvidel::net {

namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using SteadyClock = std::chrono::steady_clock;

std::string UserAgent() {
  std::string v = build::kVersion;
  return "orvidel/" + (v.empty() ? std::string("0.0.0") : v);
}

namespace {

bool HasHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (base::EqualIgnoreCase(k, name)) return true;
  }
  return false;
}

void RemoveHeader(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return base::EqualIgnoreCase(kv.first, name); });
}

// "Get", "Post": the operation word of a failure.
std::string Op(std::string_view method) {
  std::string s;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    s += i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : base::Lower(c);
  }
  return s;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The time limits of one request, the same for each of its hops.
struct HopLimits {
  std::optional<SteadyClock::time_point> overall;  // the end of the whole exchange, when it has one
  std::chrono::milliseconds overallLimit{0};       // the length of that limit, for the text of its failure
  std::chrono::milliseconds idle{0};
  std::chrono::milliseconds connect{0};
};

HopLimits LimitsOf(const HttpRequest& req, SteadyClock::time_point start) {
  HopLimits l;
  if (req.timeout.count() > 0) l.overall = start + req.timeout;
  l.overallLimit = req.timeout;
  l.idle = req.idleTimeout;
  l.connect = req.connectTimeout;
  return l;
}

// What one hop (one request on one connection) is given. It stays unchanged while the io_context runs;
// between hops a redirect changes the request.
struct HopInput {
  std::string method;
  urls::url url;
  Headers headers;
  std::string body;
  std::string userAgent;
  Target target;
  std::optional<Proxy> proxy;
  HopLimits limits;
};

// What one hop yields. The steps fill it in as they get on, so that an exception thrown halfway still
// finds how far the exchange came.
struct HopResult {
  base::Error error;
  bool connected = false;  // the connection is set up; the request and answer are under way
  bool inBody = false;     // the header was accepted; the body goes to the handler
  bool redirect = false;   // a redirect with a Location: its body is not read
  HttpResponse head;
};

using Parser = http::response_parser<http::buffer_body>;

bool IsHead(const HopInput& in) {
  return http::string_to_verb(in.method) == http::verb::head;
}

// Compression is only ours to undo when we asked for it.
bool OffersGzip(const HopInput& in) {
  return !HasHeader(in.headers, "Accept-Encoding") && !HasHeader(in.headers, "Range") && !IsHead(in);
}

// An HTTP proxy without a tunnel is the peer itself: it gets the absolute address in the request line.
bool ViaPlainProxy(const HopInput& in) {
  return in.proxy && in.proxy->kind == Proxy::Kind::kHttp && !in.target.Tls();
}

std::string RequestTarget(const HopInput& in) {
  if (ViaPlainProxy(in)) {
    urls::url abs = in.url;
    abs.remove_userinfo();
    abs.remove_fragment();
    if (abs.encoded_path().empty()) abs.set_encoded_path("/");
    return std::string(abs.buffer());
  }
  std::string target = in.url.encoded_path().empty() ? "/" : std::string(in.url.encoded_path());
  if (in.url.has_query()) target += "?" + std::string(in.url.encoded_query());
  return target;
}

http::request<http::string_body> BuildRequest(const HopInput& in) {
  http::request<http::string_body> req;
  http::verb verb = http::string_to_verb(in.method);
  if (verb == http::verb::unknown) {
    req.method_string(in.method);
  } else {
    req.method(verb);
  }
  req.target(RequestTarget(in));
  req.version(11);
  req.set(http::field::host, std::string(in.url.encoded_host_and_port()));
  if (!HasHeader(in.headers, "User-Agent")) req.set(http::field::user_agent, in.userAgent);
  for (const auto& [k, v] : in.headers) req.insert(k, v);
  if (in.url.has_userinfo() && !HasHeader(in.headers, "Authorization")) {
    req.set(http::field::authorization, BasicAuthorization(in.url.user(), in.url.password()));
  }
  if (ViaPlainProxy(in) && in.proxy->hasCredentials) {
    req.set(http::field::proxy_authorization, BasicAuthorization(in.proxy->user, in.proxy->password));
  }
  if (OffersGzip(in)) req.set(http::field::accept_encoding, "gzip");
  req.body() = in.body;
  req.prepare_payload();
  return req;
}

template <class Stream>
asio::awaitable<base::Error> SendRequest(Stream& stream, const HopInput& in) {
  http::request<http::string_body> req = BuildRequest(in);
  auto [ec, n] = co_await http::async_write(stream, req, kAwait);
  (void)n;
  if (ec) co_return base::Error("write tcp " + in.target.HostPort() + ": " + ErrorText(ec));
  co_return base::Error();
}

// Reads the answer's header into the parser; the answer to a HEAD has no body to wait for.
template <class Stream>
asio::awaitable<base::Error> ReceiveHead(Stream& stream, boost::beast::flat_buffer& buf, Parser& parser,
                                         bool head) {
  parser.header_limit(1 << 20);
  parser.body_limit(boost::none);
  if (head) parser.skip(true);
  auto [ec, n] = co_await http::async_read_header(stream, buf, parser, kAwait);
  (void)n;
  if (ec)
    co_return base::Error(ec == http::error::end_of_stream ? "EOF" : "reading the answer: " + ErrorText(ec));
  co_return base::Error();
}

HttpResponse HeadOf(const Parser& parser) {
  const auto& res = parser.get();
  HttpResponse head;
  head.status = static_cast<int>(res.result_int());
  head.reason = std::string(res.reason());
  for (const auto& f : res) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return head;
}

// Reads the body in pieces to the sink, through a gzip decoder when `gzip`. Each piece read and each one
// taken by the sink is progress for the watchdog's idle limit.
template <class Stream>
asio::awaitable<base::Error> ReceiveBody(Stream& stream, boost::beast::flat_buffer& buf, Parser& parser,
                                         bool gzip, const GzipDecoder::Sink& sink, Watchdog& wd) {
  std::optional<GzipDecoder> decoder;
  if (gzip) decoder.emplace(sink);
  bool anyBody = false;  // an empty body stays empty whatever its encoding says (a 204, say)
  std::vector<char> chunk(64 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read_some(stream, buf, parser, kAwait);
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      co_return base::Error(ec == http::error::partial_message ? "unexpected EOF"
                                                               : "reading the body: " + ErrorText(ec));
    }
    std::size_t got = chunk.size() - parser.get().body().size;
    wd.Touch();
    if (got == 0) continue;
    anyBody = true;
    std::string_view piece(chunk.data(), got);
    base::Error err = decoder ? decoder->Write(piece) : sink(piece);
    if (!err.ok()) co_return err;
    wd.Touch();
  }
  if (decoder && anyBody) co_return decoder->Finish();
  co_return base::Error();
}

// The request and its answer on a connection that is set up: the answer's header into out.head, its body
// (unless the answer is a redirect) to the handler.
template <class Stream>
asio::awaitable<void> Transfer(Stream& stream, const HopInput& in, const BodyHandler& handler, Watchdog& wd,
                               HopResult& out) {
  out.error = co_await SendRequest(stream, in);
  if (!out.error.ok()) co_return;
  wd.Touch();

  boost::beast::flat_buffer buf;
  Parser parser;
  out.error = co_await ReceiveHead(stream, buf, parser, IsHead(in));
  if (!out.error.ok()) co_return;
  wd.Touch();
  out.head = HeadOf(parser);
  if (IsRedirect(out.head.status) && !out.head.Header("Location").empty()) {
    out.redirect = true;
    co_return;
  }
  const bool gzip = OffersGzip(in) && base::EqualIgnoreCase(out.head.Header("Content-Encoding"), "gzip");
  if (gzip) {
    RemoveHeader(out.head.headers, "Content-Encoding");
    RemoveHeader(out.head.headers, "Content-Length");
  }
  if (handler.onHeader) {
    out.error = handler.onHeader(out.head);
    if (!out.error.ok()) co_return;
    wd.Touch();
  }
  out.inBody = true;
  out.error = co_await ReceiveBody(stream, buf, parser, gzip, handler.onData, wd);
}

// Once the connection is set up, the watchdog bounds the rest by the request's own limits.
void ArmRequestLimits(Watchdog& wd, const HopLimits& limits) {
  if (limits.overall) {
    wd.SetDeadline(*limits.overall, "request timed out after " + base::FormatDuration(limits.overallLimit));
  } else {
    wd.ClearDeadline();
  }
  if (limits.idle.count() > 0) {
    wd.SetIdle(limits.idle, "no data received for " + base::FormatDuration(limits.idle));
  }
  wd.Touch();
}

asio::awaitable<void> RunHop(const HopInput& in, const BodyHandler& handler, tcp::socket& sock,
                             ssl::stream<tcp::socket>* tls, Watchdog& wd,
                             SteadyClock::time_point setupDeadline, HopResult& out) {
  TcpPlan plan{in.target, in.proxy,
               /*tunnel=*/in.target.Tls() || (in.proxy && in.proxy->kind == Proxy::Kind::kSocks5)};
  out.error = co_await OpenTcp(sock, plan, setupDeadline);
  if (!out.error.ok() || wd.expired()) co_return;
  if (tls) {
    out.error = co_await TlsHandshake(*tls, in.target.host);
    if (!out.error.ok()) co_return;
  }
  ArmRequestLimits(wd, in.limits);
  out.connected = true;
  if (tls) {
    co_await Transfer(*tls, in, handler, wd, out);
  } else {
    co_await Transfer(sock, in, handler, wd, out);
  }
}

// The end of a connection's set-up and the text of its time-out: the set-up limit's, or the request's
// own when that ends first.
struct SetupLimit {
  SteadyClock::time_point deadline;
  std::string message;
};

SetupLimit SetupLimitOf(const HopLimits& limits, SteadyClock::time_point now) {
  SetupLimit s{now + limits.connect,
               "connection set-up timed out after " + base::FormatDuration(limits.connect)};
  if (limits.overall && *limits.overall < s.deadline) {
    s = {*limits.overall, "request timed out after " + base::FormatDuration(limits.overallLimit)};
  }
  return s;
}

void RunExchange(const HopInput& in, const BodyHandler& handler, HopResult& out) {
  std::shared_ptr<ssl::context> ctx;
  if (in.target.Tls()) {
    auto c = ClientTlsContext();
    if (!c.ok()) {
      out.error = c.error();
      return;
    }
    ctx = c.value();
  }
  asio::io_context ioc(1);
  std::optional<ssl::stream<tcp::socket>> tls;
  std::optional<tcp::socket> plain;
  tcp::socket* sock;
  if (ctx) {
    tls.emplace(ioc, *ctx);
    sock = &tls->next_layer();
  } else {
    plain.emplace(ioc);
    sock = &*plain;
  }
  Watchdog wd(ioc);
  wd.OnExpiry([sock] {
    boost::system::error_code ec;
    sock->close(ec);
  });
  const SetupLimit setup = SetupLimitOf(in.limits, SteadyClock::now());
  wd.SetDeadline(setup.deadline, setup.message);

  std::exception_ptr failure;
  asio::co_spawn(ioc, RunHop(in, handler, *sock, tls ? &*tls : nullptr, wd, setup.deadline, out),
                 [&](std::exception_ptr e) {
                   failure = e;
                   wd.Stop();
                 });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  if (wd.expired()) {
    out.error = base::Error::Timeout(wd.message());
  } else if (out.error.IsTimeout() && !out.connected) {
    // The resolution ends on its own deadline without the watchdog; both read as the same time-out.
    out.error = base::Error::Timeout(setup.message);
  }
}

// One request's exchange. What Asio, Beast or the library throw (an io_context that gets no descriptor, a
// header field too large for Beast's field container, no memory) is a failure of this request, like any
// other: it never reaches the caller's task as an exception.
HopResult Exchange(const HopInput& in, const BodyHandler& handler) {
  HopResult out;
  try {
    RunExchange(in, handler, out);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    std::string why = ExceptionText(e);
    if (!out.connected) {
      out.error = base::Error("dial tcp " + in.target.HostPort() + ": " + why);
    } else {
      out.error = base::Error((out.inBody ? "reading the body: " : "reading the answer: ") + why);
    }
  }
  return out;
}

// Where a request for the address goes; the failures read as Go's client words them.
base::Result<Target> TargetOf(const urls::url& url) {
  Target t;
  t.scheme = base::Lower(url.scheme());
  if (t.scheme != "http" && t.scheme != "https") {
    return base::Error("unsupported protocol scheme " + base::Quote(url.scheme()));
  }
  t.host = url.host_address();
  if (t.host.empty()) return base::Error("no Host in request URL");
  if (url.has_port() && !url.port().empty()) {
    if (url.port_number() == 0) return base::Error("invalid port " + base::Quote(url.port()));
    t.port = url.port_number();
  } else {
    t.port = DefaultPort(t.scheme);
  }
  return t;
}

// The address a redirect's Location names, resolved against the one that answered.
base::Result<urls::url> RedirectTarget(const urls::url& from, const std::string& location) {
  auto ref = urls::parse_uri_reference(location);
  if (!ref) {
    return base::Error("failed to parse Location header " + base::Quote(location) + ": " +
                       ref.error().message());
  }
  urls::url next;
  if (auto rv = urls::resolve(from, *ref, next); !rv) {
    return base::Error("failed to resolve Location header " + base::Quote(location) + ": " +
                       rv.error().message());
  }
  next.remove_fragment();
  return next;
}

// The request to the redirect's address: 301, 302 and 303 turn it into a body-less GET (a HEAD stays one).
void FollowRedirect(HopInput& in, int status, urls::url next) {
  if (status == 301 || status == 302 || status == 303) {
    if (in.method != "GET" && in.method != "HEAD") in.method = "GET";
    in.body.clear();
    RemoveHeader(in.headers, "Content-Type");
    RemoveHeader(in.headers, "Content-Length");
  }
  // Credentials given for one host do not follow a redirect to another.
  if (!base::EqualIgnoreCase(next.host_address(), in.url.host_address()))
    RemoveHeader(in.headers, "Authorization");
  in.url = std::move(next);
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualIgnoreCase(k, name)) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(std::string_view name) const {
  return net::HasHeader(headers, name);
}

HttpResult HttpClient::Stream(const HttpRequest& req, const BodyHandler& handler) const {
  HttpResult result;
  HopInput in;
  in.limits = LimitsOf(req, SteadyClock::now());
  const ProxyFunc proxyFor = opts_.proxy ? opts_.proxy : EnvironmentProxy();
  const std::string op = Op(req.method);
  auto fail = [&](const std::string& url, const base::Error& why) {
    result.error = why.Wrap(op + " " + base::Quote(RedactURL(url)));
    return result;
  };

  auto parsed = urls::parse_uri(req.url);
  if (!parsed) return fail(req.url, base::Error(parsed.error().message()));
  in.method = req.method;
  in.url = *parsed;
  in.headers = req.headers;
  in.body = req.body;
  in.userAgent = opts_.userAgent;
  for (int redirects = 0;; ++redirects) {
    const std::string address(in.url.buffer());
    auto target = TargetOf(in.url);
    if (!target.ok()) return fail(address, target.error());
    in.target = std::move(*target);
    auto proxy = proxyFor(in.target.scheme, in.target.host, in.target.port);
    if (!proxy.ok()) return fail(address, proxy.error());
    in.proxy = std::move(*proxy);

    HopResult out = Exchange(in, handler);
    if (!out.error.ok()) {
      fail(address, out.error);
      result.inBody = out.inBody;
      result.response = std::move(out.head);
      result.response.url = RedactURL(address);
      return result;
    }
    if (!out.redirect) {
      result.response = std::move(out.head);
      result.response.url = address;
      return result;
    }
    auto next = RedirectTarget(in.url, out.head.Header("Location"));
    if (!next.ok()) return fail(address, next.error());
    if (redirects == 10) return fail(std::string(next->buffer()), base::Error("stopped after 10 redirects"));
    FollowRedirect(in, out.head.status, std::move(*next));
  }
}

HttpResult HttpClient::Do(const HttpRequest& req) const {
  std::string body;
  std::size_t max = opts_.maxBody;
  BodyHandler h;
  h.onData = [&](std::string_view piece) -> base::Error {
    if (body.size() + piece.size() > max) return base::Error("http: response body too large");
    body.append(piece);
    return {};
  };
  HttpResult r = Stream(req, h);
  r.response.body = std::move(body);
  return r;
}

}  // namespace orvidel::net
