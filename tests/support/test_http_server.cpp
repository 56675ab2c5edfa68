#include "net/asio_tsan.h"  // first: see there

#include "support/test_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/text.h"

namespace orvidel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Matches names case-insensitively and returns the first match; a missing header and an empty one
// both give "", which HasHeader tells apart.
std::string TestRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualIgnoreCase(k, name)) return v;
  }
  return "";
}

bool TestRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualIgnoreCase(k, name)) return true;
  }
  return false;
}

struct TestHttpServer::Impl {
  Handler handler;
  Options opts;
  std::unique_ptr<ssl::context> ctx;
  int listenFd = -1;
  uint16_t port = 0;
  std::thread acceptor;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::set<int> fds;
  std::vector<std::thread> threads;
  std::vector<TestRequest> requests;
  int connections = 0;

  void Record(const TestRequest& r) {
    std::lock_guard lk(mu);
    requests.push_back(r);
  }
  // Returns true when the whole duration passed, and false as soon as the destructor sets
  // stopping, so a handler can stop early.
  bool SleepFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return !cv.wait_for(lk, d, [&] { return stopping; });
  }
  void Serve(int fd);
};

namespace {

// Adapts either a plain socket or a TLS stream to TestConn; fd_ is the raw descriptor, used by
// Drop and WaitPeerClose beneath the stream.
template <class Stream>
class Conn final : public TestConn {
 public:
  Conn(TestHttpServer::Impl* srv, Stream& s, int fd) : srv_(srv), s_(s), fd_(fd) {}

  std::optional<TestRequest> ReadRequest() override {
    http::request_parser<http::string_body> p;
    // 1 << 26 is 67108864 bytes; a larger body makes the read fail, and ReadRequest then returns
    // nothing.
    p.body_limit(1 << 26);
    beast::error_code ec;
    // buf_ lives as long as the connection, so bytes read past one request stay buffered for the
    // next call.
    http::read(s_, buf_, p, ec);
    if (ec) return std::nullopt;
    const auto& m = p.get();
    TestRequest r;
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    for (const auto& f : m) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = m.body();
    // Kept because AcceptWebSocket needs the upgrade request, so ReadRequest must come before it.
    last_ = p.release();
    srv_->Record(r);
    return r;
  }

  void Respond(int status, const TestHeaders& headers, std::string_view body) override {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    for (const auto& [k, v] : headers) res.insert(k, v);
    res.body() = std::string(body);
    bool hasLength = false;
    // A Content-Length from the caller is sent as given, even if it differs from the body's size;
    // otherwise it is set from the body.
    for (const auto& [k, v] : headers) hasLength |= base::EqualIgnoreCase(k, "Content-Length");
    if (!hasLength) res.content_length(body.size());
    beast::error_code ec;
    http::write(s_, res, ec);
  }

  bool WriteRaw(std::string_view bytes) override {
    beast::error_code ec;
    asio::write(s_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Shuts the descriptor in both directions without closing it; Serve still closes it when the
  // handler returns.
  void Drop() override { ::shutdown(fd_, SHUT_RDWR); }

  // Reads in 50 ms slices, discarding any data, until EOF or a hard error (true) or the limit
  // passes (false).
  bool WaitPeerClose(std::chrono::milliseconds limit) override {
    auto end = std::chrono::steady_clock::now() + limit;
    char b[4096];
    while (std::chrono::steady_clock::now() < end) {
      timeval tv{0, 50 * 1000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
    return false;
  }

  bool Sleep(std::chrono::milliseconds d) override { return srv_->SleepFor(d); }

  bool AcceptWebSocket(const TestRequest&) override {
    ws_ = std::make_unique<websocket::stream<Stream&>>(s_);
    beast::error_code ec;
    ws_->accept(last_, ec);
    return !ec;
  }

  std::optional<TestWsMessage> WsRead() override {
    if (!ws_) return std::nullopt;
    beast::flat_buffer b;
    beast::error_code ec;
    ws_->read(b, ec);
    if (ec) return std::nullopt;
    // The flag is true for a binary message, the opposite of got_text.
    return TestWsMessage{!ws_->got_text(), beast::buffers_to_string(b.data())};
  }

  bool WsWrite(std::string_view data, bool binary) override {
    if (!ws_) return false;
    ws_->binary(binary);
    beast::error_code ec;
    ws_->write(asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  void WsClose(uint16_t code) override {
    if (!ws_) return;
    beast::error_code ec;
    ws_->close(websocket::close_reason(code), ec);
  }

  int WsPeerCloseCode() override { return ws_ ? static_cast<int>(ws_->reason().code) : 0; }

 private:
  TestHttpServer::Impl* srv_;
  Stream& s_;
  int fd_;
  beast::flat_buffer buf_;
  http::request<http::string_body> last_;
  std::unique_ptr<websocket::stream<Stream&>> ws_;
};

}  // namespace

// After a failed TLS handshake the handler is not called. The descriptor leaves fds before the
// socket closes it, so the destructor can never shut down a reused descriptor number.
void TestHttpServer::Impl::Serve(int fd) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  beast::error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  if (ec) return;
  try {
    if (ctx) {
      ssl::stream<tcp::socket&> tls(sock, *ctx);
      tls.handshake(ssl::stream_base::server, ec);
      if (!ec) {
        Conn<ssl::stream<tcp::socket&>> c(this, tls, fd);
        handler(c);
      }
    } else {
      Conn<tcp::socket> c(this, sock, fd);
      handler(c);
    }
  } catch (const std::exception&) {
    // A handler that failed on a dropped connection just ends it.
  }
  {
    std::lock_guard lk(mu);
    fds.erase(fd);
  }
  sock.close(ec);
}

TestHttpServer::TestHttpServer(Handler handler, Options opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  if (opts.tls) {
    impl_->ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->ctx->use_certificate_chain_file(opts.certFile);
    impl_->ctx->use_private_key_file(opts.keyFile, ssl::context::pem);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose; getsockname below reads back the chosen port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("test server cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->listenFd = fd;
  impl_->port = ntohs(a.sin_port);
  Impl* impl = impl_.get();
  // The raw Impl pointer stays valid because the destructor joins this thread and every connection
  // thread.
  impl_->acceptor = std::thread([impl] {
    while (true) {
      int c = ::accept4(impl->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      // The lock is taken only after accept returns; the destructor's shutdown of the listening
      // socket wakes accept, and stopping then ends the loop.
      std::lock_guard lk(impl->mu);
      if (impl->stopping) {
        if (c >= 0) ::close(c);
        return;
      }
      if (c < 0) {
        // EINTR and ECONNABORTED are retried; any other error ends the acceptor.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      impl->fds.insert(c);
      ++impl->connections;
      impl->threads.emplace_back([impl, c] { impl->Serve(c); });
    }
  });
}

// Shutting down the connections under the lock makes blocked reads fail, and notify_all ends
// SleepFor. The acceptor is joined before threads are swapped out, so no thread can be added after
// the swap.
TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    impl_->cv.notify_all();
  }
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  impl_->acceptor.join();
  ::close(impl_->listenFd);
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

uint16_t TestHttpServer::port() const {
  return impl_->port;
}

std::string TestHttpServer::Url(const std::string& path, const std::string& scheme) const {
  std::string s = scheme.empty() ? (impl_->opts.tls ? "https" : "http") : scheme;
  return s + "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::vector<TestRequest> TestHttpServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

int TestHttpServer::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

// Answers every request on the connection with the same response until ReadRequest fails.
TestHttpServer::Handler TestHttpServer::Always(int status, TestHeaders headers, std::string body) {
  return [=](TestConn& c) {
    while (c.ReadRequest()) c.Respond(status, headers, body);
  };
}

// 16 + MAX_WBITS selects the gzip wrapper. The buffer of deflateBound plus 32 bytes is large
// enough for one deflate call with Z_FINISH, and the result is trimmed to total_out.
std::string Gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace orvidel::testing
