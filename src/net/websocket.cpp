#include "net/asio_tsan.h"  // first: see there

#include "net/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "base/panic.h"
#include "base/spawn.h"
#include "base/text.h"
#include "net/dialer.h"
#include "net/http_client.h"
#include "net/tls.h"

namespace orvidel::net {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

namespace {

// A result handed from the io thread to a blocked caller.
template <class T>
class Waiter {
 public:
  void Set(T v) {
    std::lock_guard lk(mu_);
    if (value_) return;
    value_.emplace(std::move(v));
    cv_.notify_all();
  }
  T Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value(); });
    return std::move(*value_);
  }
  bool WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return value_.has_value(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

std::string CloseCodeText(int code) {
  switch (code) {
    case 1000:
      return "(normal)";
    case 1001:
      return "(going away)";
    case 1002:
      return "(protocol error)";
    case 1003:
      return "(unsupported data)";
    case 1005:
      return "(no status)";
    case 1006:
      return "(abnormal closure)";
    case 1007:
      return "(invalid payload data)";
    case 1008:
      return "(policy violation)";
    case 1009:
      return "(message too big)";
    case 1010:
      return "(mandatory extension missing)";
    case 1011:
      return "(internal server error)";
    case 1015:
      return "(TLS handshake error)";
    default:
      return "";
  }
}

std::string CloseText(const websocket::close_reason& r) {
  int code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
  std::string s = "websocket: close " + std::to_string(code);
  if (std::string t = CloseCodeText(code); !t.empty()) s += " " + t;
  if (!r.reason.empty()) s += ": " + std::string(r.reason.data(), r.reason.size());
  return s;
}

class CoreBase {
 public:
  virtual ~CoreBase() = default;
  virtual base::Result<WsMessage> Read() = 0;
  virtual base::Error WriteText(std::string_view text) = 0;
  virtual void Close(std::chrono::milliseconds wait) = 0;
  virtual void Release() = 0;
};

// One connection. Every operation on the stream runs on the connection's own io thread, which makes the
// stream's single-threaded rules hold for a reader task, a writer task and closers on any task.
template <class Stream>
class Core final : public CoreBase, public std::enable_shared_from_this<Core<Stream>> {
 public:
  template <class... Args>
  Core(std::shared_ptr<ssl::context> ctx, std::chrono::milliseconds closeWait, Args&&... args)
      : ctx_(std::move(ctx)), ws_(ioc_, std::forward<Args>(args)...), timer_(ioc_), closeWait_(closeWait) {}

  asio::io_context& ioc() { return ioc_; }
  websocket::stream<Stream, false>& ws() { return ws_; }
  tcp::socket& Socket() { return beast::get_lowest_layer(ws_); }

  // After the handshake: the io thread runs until the handle lets go. Fails when no thread can be had; the
  // connection is then dropped.
  base::Error Start() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close || closing_) return;
      // The stream answers the peer's close frame by itself and then waits, without bound, for the peer to
      // drop the connection.
      peerClosed_ = true;
      timer_.expires_after(closeWait_);
      timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->DropSocket();
      });
    });
    ioc_.restart();
    guard_.emplace(ioc_.get_executor());
    if (base::Error err = base::Spawn("websocket", [self = this->shared_from_this()] { self->RunIo(); })) {
      guard_.reset();
      DropSocket();  // no io thread runs yet: this task still has the stream to itself
      return base::Error("websocket: " + err.message());
    }
    return {};
  }

  // The io thread. A handler that throws (Beast's field container refusing a field, no memory) ends the
  // connection as a failed read or write would, and every caller waiting on it gets that failure; the
  // thread then goes on with the rest of its work until the handle lets go.
  void RunIo() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        Fail("websocket: " + ExceptionText(e));
      }
    }
  }

  base::Result<WsMessage> Read() override {
    auto w = std::make_shared<Waiter<base::Result<WsMessage>>>();
    asio::post(ioc_, [self = this->shared_from_this(), w] { self->StartRead(w); });
    return w->Wait();
  }

  base::Error WriteText(std::string_view text) override {
    auto w = std::make_shared<Waiter<base::Error>>();
    auto data = std::make_shared<std::string>(text);
    asio::post(ioc_, [self = this->shared_from_this(), w, data] { self->StartWrite(w, data); });
    return w->Wait();
  }

  void Close(std::chrono::milliseconds wait) override {
    auto w = std::make_shared<Waiter<bool>>();
    asio::post(ioc_, [self = this->shared_from_this(), w, wait] { self->StartClose(w, wait); });
    // The io thread drops the connection when the wait is over; the margin only covers its scheduling.
    w->WaitFor(wait + std::chrono::milliseconds(500));
  }

  void Release() override {
    asio::post(ioc_, [self = this->shared_from_this()] {
      self->DropSocket();
      self->guard_.reset();
    });
  }

 private:
  // On the io thread, after a handler threw: the operation it belonged to never completes, so its caller
  // is answered here, and the stream, whose state is now unknown, is not used again.
  void Fail(const std::string& why) {
    if (!failure_) failure_ = why;
    reading_ = writing_ = false;
    DropSocket();
    if (auto r = std::exchange(readWaiter_, nullptr)) r->Set(base::Error(why));
    if (auto w = std::exchange(writeWaiter_, nullptr)) w->Set(base::Error(why));
  }

  void StartRead(const std::shared_ptr<Waiter<base::Result<WsMessage>>>& w) {
    if (failure_) return w->Set(base::Error(*failure_));
    if (dropped_ || closing_) return w->Set(base::Error("websocket: use of closed connection"));
    if (reading_) return w->Set(base::Error("websocket: another read is in progress"));
    reading_ = true;
    readWaiter_ = w;
    ws_.async_read(rbuf_,
                   [self = this->shared_from_this(), w](const boost::system::error_code& ec, std::size_t) {
                     self->reading_ = false;
                     self->readWaiter_.reset();
                     if (ec) {
                       // A failed read leaves the stream unusable; dropping it now lets a later Close return
                       // at once.
                       std::string why = self->ReadErrorText(ec);
                       self->DropSocket();
                       return w->Set(base::Error(why));
                     }
                     WsMessage m;
                     m.binary = !self->ws_.got_text();
                     m.data = beast::buffers_to_string(self->rbuf_.data());
                     self->rbuf_.consume(self->rbuf_.size());
                     w->Set(std::move(m));
                   });
  }

  std::string ReadErrorText(const boost::system::error_code& ec) {
    if (peerClosed_ || ec == websocket::error::closed) return CloseText(ws_.reason());
    if (closing_ || dropped_) return "websocket: use of closed connection";
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
        ec == ssl::error::stream_truncated || ec == asio::error::connection_reset) {
      return "websocket: close 1006 (abnormal closure): " +
             (ec == asio::error::connection_reset ? ErrorText(ec) : std::string("unexpected EOF"));
    }
    return "websocket: " + ErrorText(ec);
  }

  void StartWrite(const std::shared_ptr<Waiter<base::Error>>& w, const std::shared_ptr<std::string>& data) {
    if (failure_) return w->Set(base::Error(*failure_));
    if (dropped_ || closing_ || peerClosed_) return w->Set(base::Error("websocket: close sent"));
    if (writing_) return w->Set(base::Error("websocket: another write is in progress"));
    writing_ = true;
    writeWaiter_ = w;
    ws_.text(true);
    ws_.async_write(asio::buffer(*data), [self = this->shared_from_this(), w, data](
                                             const boost::system::error_code& ec, std::size_t) {
      self->writing_ = false;
      self->writeWaiter_.reset();
      if (ec) {
        std::string why =
            self->dropped_ ? "websocket: use of closed connection" : "websocket: " + ErrorText(ec);
        self->DropSocket();
        return w->Set(base::Error(why));
      }
      w->Set(base::Error());
    });
  }

  void StartClose(const std::shared_ptr<Waiter<bool>>& w, std::chrono::milliseconds wait) {
    if (dropped_) return w->Set(true);
    closeWaiters_.push_back(w);
    if (closing_) return;
    closing_ = true;
    timer_.expires_after(wait);
    timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->DropSocket();
    });
    if (!ws_.is_open() || peerClosed_) {
      if (!peerClosed_) DropSocket();
      return;  // an answered close from the peer ends with its TCP close or the timer
    }
    ws_.async_close(
        websocket::close_code::normal,
        [self = this->shared_from_this()](const boost::system::error_code&) { self->DropSocket(); });
  }

  void DropSocket() {
    if (!dropped_) {
      dropped_ = true;
      boost::system::error_code ec;
      Socket().shutdown(tcp::socket::shutdown_both, ec);
      Socket().close(ec);
    }
    timer_.cancel();
    for (auto& w : closeWaiters_) w->Set(true);
    closeWaiters_.clear();
  }

  asio::io_context ioc_{1};
  std::shared_ptr<ssl::context> ctx_;  // outlives the stream that uses it
  // Without Beast's permessage-deflate (the second argument), which the client never offers: the stream
  // then carries none of Beast's own deflate and inflate code, and the extension cannot be switched on.
  websocket::stream<Stream, false> ws_;
  asio::steady_timer timer_;
  std::chrono::milliseconds closeWait_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  beast::flat_buffer rbuf_;
  bool reading_ = false, writing_ = false, closing_ = false, dropped_ = false, peerClosed_ = false;
  std::optional<std::string> failure_;  // what a handler threw; every later read and write gets it
  std::shared_ptr<Waiter<base::Result<WsMessage>>> readWaiter_;
  std::shared_ptr<Waiter<base::Error>> writeWaiter_;
  std::vector<std::shared_ptr<Waiter<bool>>> closeWaiters_;
};

class Handle final : public WebSocket {
 public:
  explicit Handle(std::shared_ptr<CoreBase> core) : core_(std::move(core)) {}
  ~Handle() override { core_->Release(); }
  base::Result<WsMessage> Read() override { return core_->Read(); }
  base::Error WriteText(std::string_view text) override { return core_->WriteText(text); }
  void Close(std::chrono::milliseconds wait) override { core_->Close(wait); }

 private:
  std::shared_ptr<CoreBase> core_;
};

struct DialSpec {
  Target target;
  std::optional<Proxy> proxy;
  std::string hostHeader;
  std::string requestTarget;
  const WsOptions* opts;
};

template <class Stream>
asio::awaitable<base::Error> Handshake(Core<Stream>& core, const DialSpec& spec, Watchdog& wd,
                                       std::chrono::steady_clock::time_point deadline, bool& connected) {
  TcpPlan plan{spec.target, spec.proxy, true};
  if (auto err = co_await OpenTcp(core.Socket(), plan, deadline)) co_return err;
  connected = true;
  if (wd.expired()) co_return base::Error();
  if constexpr (std::is_same_v<Stream, ssl::stream<tcp::socket>>) {
    if (auto err = co_await TlsHandshake(core.ws().next_layer(), spec.target.host)) co_return err;
  }
  auto& ws = core.ws();
  ws.auto_fragment(false);
  const WsOptions* opts = spec.opts;
  ws.set_option(websocket::stream_base::decorator([opts](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, UserAgent());
    for (const auto& [k, v] : opts->headers) req.set(k, v);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, spec.hostHeader, spec.requestTarget, kAwait);
  if (!ec) co_return base::Error();
  // Only a declined upgrade leaves the server's answer in `res`; after a failed read it holds the 500 that
  // Beast puts there beforehand, which no server sent.
  if (ec == websocket::error::upgrade_declined) {
    co_return base::Error("websocket: bad handshake: " + std::to_string(res.result_int()) + " " +
                          std::string(res.reason()));
  }
  co_return base::Error("websocket: handshake: " + ErrorText(ec));
}

template <class Stream, class... Args>
base::Result<std::unique_ptr<WebSocket>> DialWith(const DialSpec& spec, bool& connected,
                                                  std::shared_ptr<ssl::context> ctx, Args&&... args) {
  auto core = std::make_shared<Core<Stream>>(ctx, spec.opts->closeWait, std::forward<Args>(args)...);
  {
    // The handshake runs on this task; the watchdog is gone before the connection's own thread starts.
    Watchdog wd(core->ioc());
    wd.OnExpiry([&core] {
      boost::system::error_code ec;
      core->Socket().close(ec);
    });
    auto deadline = std::chrono::steady_clock::now() + spec.opts->handshakeTimeout;
    std::string limitText =
        "websocket: handshake timed out after " + base::FormatDuration(spec.opts->handshakeTimeout);
    wd.SetDeadline(deadline, limitText);
    base::Error result;
    std::exception_ptr failure;
    asio::co_spawn(core->ioc(), Handshake(*core, spec, wd, deadline, connected),
                   [&](std::exception_ptr e, base::Error err) {
                     failure = e;
                     result = std::move(err);
                     wd.Stop();
                   });
    core->ioc().run();
    if (failure) std::rethrow_exception(failure);
    if (wd.expired()) return base::Error::Timeout(limitText);
    // The resolution ends on its own deadline without the watchdog; both read as the same time-out.
    if (result.IsTimeout()) return base::Error::Timeout(limitText);
    if (!result.ok()) return result;
  }
  if (base::Error err = core->Start()) return err;
  return std::unique_ptr<WebSocket>(std::make_unique<Handle>(core));
}

// A dial whose steps throw (an io_context that gets no descriptor, a handshake answer with a field too
// large for Beast, no memory) fails like any other dial.
template <class Stream, class... Args>
base::Result<std::unique_ptr<WebSocket>> Dial(const DialSpec& spec, std::shared_ptr<ssl::context> ctx,
                                              Args&&... args) {
  bool connected = false;
  try {
    return DialWith<Stream>(spec, connected, std::move(ctx), std::forward<Args>(args)...);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    std::string why = ExceptionText(e);
    if (!connected) return base::Error("dial tcp " + spec.target.HostPort() + ": " + why);
    return base::Error("websocket: handshake: " + why);
  }
}

}  // namespace

base::Result<std::unique_ptr<WebSocket>> DialWebSocket(const std::string& url, const WsOptions& opts) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return base::Error("websocket: malformed address: " + parsed.error().message());
  const urls::url_view& u = *parsed;
  DialSpec spec;
  spec.opts = &opts;
  spec.target.scheme = base::Lower(u.scheme());
  if (spec.target.scheme != "ws" && spec.target.scheme != "wss") {
    return base::Error("websocket: unsupported scheme " + base::Quote(u.scheme()));
  }
  spec.target.host = u.host_address();
  if (spec.target.host.empty()) return base::Error("websocket: address has no host");
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0) return base::Error("websocket: invalid port " + base::Quote(u.port()));
    spec.target.port = u.port_number();
  } else {
    spec.target.port = DefaultPort(spec.target.scheme);
  }
  spec.hostHeader = std::string(u.encoded_host_and_port());
  // Path and query only: a fragment never goes on the wire.
  spec.requestTarget = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) spec.requestTarget += "?" + std::string(u.encoded_query());

  const ProxyFunc proxyFor = opts.proxy ? opts.proxy : EnvironmentProxy();
  auto proxy = proxyFor(spec.target.scheme, spec.target.host, spec.target.port);
  if (!proxy.ok()) return proxy.error();
  spec.proxy = proxy.value();

  if (spec.target.Tls()) {
    auto ctx = ClientTlsContext();
    if (!ctx.ok()) return ctx.error();
    auto c = ctx.value();
    return Dial<ssl::stream<tcp::socket>>(spec, c, *c);
  }
  return Dial<tcp::socket>(spec, nullptr);
}

}  // namespace orvidel::net
