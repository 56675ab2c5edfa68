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

// One request on one connection, with everything it needs while the io_context runs.
struct Hop {
  // Input.
  std::string method;
  urls::url url;
  Target target;
  Headers headers;
  std::string body;
  std::optional<Proxy> proxy;
  std::string userAgent;
  const BodyHandler* handler = nullptr;
  std::optional<SteadyClock::time_point> overall;
  std::chrono::milliseconds overallLimit{0};
  std::chrono::milliseconds idle{0};
  std::chrono::milliseconds connectLimit{0};
  // Output.
  base::Error error;
  bool connected = false;  // the connection is set up; the request and answer are under way
  bool inBody = false;
  bool redirect = false;
  HttpResponse head;
};

template <class Stream>
asio::awaitable<void> Transfer(Stream& stream, Hop& h, Watchdog& wd) {
  bool absoluteForm = h.proxy && h.proxy->kind == Proxy::Kind::kHttp && !h.target.Tls();
  std::string target;
  if (absoluteForm) {
    urls::url abs = h.url;
    abs.remove_userinfo();
    abs.remove_fragment();
    if (abs.encoded_path().empty()) abs.set_encoded_path("/");
    target = std::string(abs.buffer());
  } else {
    target = h.url.encoded_path().empty() ? "/" : std::string(h.url.encoded_path());
    if (h.url.has_query()) target += "?" + std::string(h.url.encoded_query());
  }
  http::request<http::string_body> req;
  http::verb verb = http::string_to_verb(h.method);
  if (verb == http::verb::unknown) {
    req.method_string(h.method);
  } else {
    req.method(verb);
  }
  req.target(target);
  req.version(11);
  req.set(http::field::host, std::string(h.url.encoded_host_and_port()));
  if (!HasHeader(h.headers, "User-Agent")) req.set(http::field::user_agent, h.userAgent);
  for (const auto& [k, v] : h.headers) req.insert(k, v);
  if (h.url.has_userinfo() && !HasHeader(h.headers, "Authorization")) {
    req.set(http::field::authorization, BasicAuthorization(h.url.user(), h.url.password()));
  }
  if (absoluteForm && h.proxy->hasCredentials) {
    req.set(http::field::proxy_authorization, BasicAuthorization(h.proxy->user, h.proxy->password));
  }
  // Compression is only ours to undo when we asked for it.
  bool offerGzip =
      !HasHeader(h.headers, "Accept-Encoding") && !HasHeader(h.headers, "Range") && verb != http::verb::head;
  if (offerGzip) req.set(http::field::accept_encoding, "gzip");
  req.body() = h.body;
  req.prepare_payload();

  auto [wec, wn] = co_await http::async_write(stream, req, kAwait);
  (void)wn;
  if (wec) {
    h.error = base::Error("write tcp " + h.target.HostPort() + ": " + ErrorText(wec));
    co_return;
  }
  wd.Touch();

  boost::beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(boost::none);
  if (verb == http::verb::head) parser.skip(true);
  auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, kAwait);
  (void)hn;
  if (hec) {
    h.error =
        base::Error(hec == http::error::end_of_stream ? "EOF" : "reading the answer: " + ErrorText(hec));
    co_return;
  }
  wd.Touch();
  const auto& res = parser.get();
  h.head.status = static_cast<int>(res.result_int());
  h.head.reason = std::string(res.reason());
  for (const auto& f : res) h.head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (IsRedirect(h.head.status) && !h.head.Header("Location").empty()) {
    h.redirect = true;
    co_return;
  }
  bool gzip = offerGzip && base::EqualIgnoreCase(h.head.Header("Content-Encoding"), "gzip");
  if (gzip) {
    RemoveHeader(h.head.headers, "Content-Encoding");
    RemoveHeader(h.head.headers, "Content-Length");
  }
  if (h.handler->onHeader) {
    if (auto err = h.handler->onHeader(h.head)) {
      h.error = err;
      co_return;
    }
    wd.Touch();
  }
  h.inBody = true;
  std::optional<GzipDecoder> decoder;
  if (gzip) decoder.emplace(h.handler->onData);
  bool anyBody = false;  // an empty body stays empty whatever its encoding says (a 204, say)
  std::vector<char> chunk(64 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [rec, rn] = co_await http::async_read_some(stream, buf, parser, kAwait);
    (void)rn;
    if (rec == http::error::need_buffer) rec = {};
    if (rec) {
      h.error = base::Error(rec == http::error::partial_message ? "unexpected EOF"
                                                                : "reading the body: " + ErrorText(rec));
      co_return;
    }
    std::size_t got = chunk.size() - parser.get().body().size;
    wd.Touch();
    if (got == 0) continue;
    anyBody = true;
    std::string_view piece(chunk.data(), got);
    base::Error err = decoder ? decoder->Write(piece) : h.handler->onData(piece);
    if (err) {
      h.error = err;
      co_return;
    }
    wd.Touch();
  }
  if (decoder && anyBody) h.error = decoder->Finish();
}

asio::awaitable<void> RunHop(Hop& h, tcp::socket& sock, ssl::stream<tcp::socket>* tls, Watchdog& wd,
                             SteadyClock::time_point setupDeadline) {
  TcpPlan plan{h.target, h.proxy,
               /*tunnel=*/h.target.Tls() || (h.proxy && h.proxy->kind == Proxy::Kind::kSocks5)};
  if (auto err = co_await OpenTcp(sock, plan, setupDeadline)) {
    h.error = err;
    co_return;
  }
  if (wd.expired()) co_return;
  if (tls) {
    if (auto err = co_await TlsHandshake(*tls, h.target.host)) {
      h.error = err;
      co_return;
    }
  }
  if (h.overall) {
    wd.SetDeadline(*h.overall, "request timed out after " + base::FormatDuration(h.overallLimit));
  } else {
    wd.ClearDeadline();
  }
  if (h.idle.count() > 0) wd.SetIdle(h.idle, "no data received for " + base::FormatDuration(h.idle));
  wd.Touch();
  h.connected = true;
  if (tls) {
    co_await Transfer(*tls, h, wd);
  } else {
    co_await Transfer(sock, h, wd);
  }
}

base::Error RunExchange(Hop& h) {
  std::shared_ptr<ssl::context> ctx;
  if (h.target.Tls()) {
    auto c = ClientTlsContext();
    if (!c.ok()) return c.error();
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
  auto now = SteadyClock::now();
  auto setupDeadline = now + h.connectLimit;
  std::string setupMessage = "connection set-up timed out after " + base::FormatDuration(h.connectLimit);
  if (h.overall && *h.overall < setupDeadline) {
    setupDeadline = *h.overall;
    setupMessage = "request timed out after " + base::FormatDuration(h.overallLimit);
  }
  wd.SetDeadline(setupDeadline, setupMessage);

  std::exception_ptr failure;
  asio::co_spawn(ioc, RunHop(h, *sock, tls ? &*tls : nullptr, wd, setupDeadline), [&](std::exception_ptr e) {
    failure = e;
    wd.Stop();
  });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  if (wd.expired()) return base::Error::Timeout(wd.message());
  // The resolution ends on its own deadline without the watchdog; both read as the same time-out.
  if (h.error.IsTimeout() && !h.connected) return base::Error::Timeout(setupMessage);
  return h.error;
}

// One request's exchange. What Asio, Beast or the library throw (an io_context that gets no descriptor, a
// header field too large for Beast's field container, no memory) is a failure of this request, like any
// other: it never reaches the caller's task as an exception.
base::Error Exchange(Hop& h) {
  try {
    return RunExchange(h);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    std::string why = ExceptionText(e);
    if (!h.connected) return base::Error("dial tcp " + h.target.HostPort() + ": " + why);
    return base::Error((h.inBody ? "reading the body: " : "reading the answer: ") + why);
  }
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
  const auto start = SteadyClock::now();
  std::optional<SteadyClock::time_point> overall;
  if (req.timeout.count() > 0) overall = start + req.timeout;
  const ProxyFunc proxyFor = opts_.proxy ? opts_.proxy : EnvironmentProxy();
  const std::string op = Op(req.method);

  std::string method = req.method;
  std::string address = req.url;
  Headers headers = req.headers;
  std::string body = req.body;
  auto fail = [&](const std::string& url, const base::Error& why) {
    result.error = why.Wrap(op + " " + base::Quote(RedactURL(url)));
    return result;
  };

  auto parsed = urls::parse_uri(address);
  if (!parsed) return fail(address, base::Error(parsed.error().message()));
  urls::url url = *parsed;
  for (int redirects = 0;; ++redirects) {
    Hop h;
    h.method = method;
    h.url = url;
    h.target.scheme = base::Lower(url.scheme());
    if (h.target.scheme != "http" && h.target.scheme != "https") {
      return fail(std::string(url.buffer()),
                  base::Error("unsupported protocol scheme " + base::Quote(url.scheme())));
    }
    h.target.host = url.host_address();
    if (h.target.host.empty()) return fail(std::string(url.buffer()), base::Error("no Host in request URL"));
    if (url.has_port() && !url.port().empty()) {
      if (url.port_number() == 0)
        return fail(std::string(url.buffer()), base::Error("invalid port " + base::Quote(url.port())));
      h.target.port = url.port_number();
    } else {
      h.target.port = DefaultPort(h.target.scheme);
    }
    auto proxy = proxyFor(h.target.scheme, h.target.host, h.target.port);
    if (!proxy.ok()) return fail(std::string(url.buffer()), proxy.error());
    h.proxy = proxy.value();
    h.headers = headers;
    h.body = body;
    h.userAgent = opts_.userAgent;
    h.handler = &handler;
    h.overall = overall;
    h.overallLimit = req.timeout;
    h.idle = req.idleTimeout;
    h.connectLimit = req.connectTimeout;

    base::Error err = Exchange(h);
    if (!err.ok()) {
      fail(std::string(url.buffer()), err);
      result.inBody = h.inBody;
      result.response = std::move(h.head);
      result.response.url = RedactURL(url.buffer());
      return result;
    }
    if (!h.redirect) {
      result.response = std::move(h.head);
      result.response.url = std::string(url.buffer());
      return result;
    }

    std::string location = h.head.Header("Location");
    auto ref = urls::parse_uri_reference(location);
    if (!ref) {
      return fail(std::string(url.buffer()),
                  base::Error("failed to parse Location header " + base::Quote(location) + ": " +
                              ref.error().message()));
    }
    urls::url next;
    if (auto rv = urls::resolve(url, *ref, next); !rv) {
      return fail(std::string(url.buffer()),
                  base::Error("failed to resolve Location header " + base::Quote(location) + ": " +
                              rv.error().message()));
    }
    next.remove_fragment();
    if (redirects == 10) return fail(std::string(next.buffer()), base::Error("stopped after 10 redirects"));
    if (h.head.status == 301 || h.head.status == 302 || h.head.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.clear();
      RemoveHeader(headers, "Content-Type");
      RemoveHeader(headers, "Content-Length");
    }
    // Credentials given for one host do not follow a redirect to another.
    if (!base::EqualIgnoreCase(next.host_address(), url.host_address()))
      RemoveHeader(headers, "Authorization");
    url = std::move(next);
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
