#pragma once

// A small scripted HTTP and WebSocket server for tests, on 127.0.0.1 with an ephemeral port, plain or with
// TLS. Every accepted connection runs the handler in a thread of its own; the handler reads requests and
// answers them as the test wants (status, headers, body, delays, raw bytes, a dropped connection, a
// WebSocket upgrade). Every request read is recorded. The destructor drops all connections and joins.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvidel::testing {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
  std::string method;
  std::string target;  // path and query as sent
  TestHeaders headers;
  std::string body;
  // The first value of a header (case-insensitive name); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct TestWsMessage {
  bool binary = false;
  std::string data;
};

// One accepted connection, as the handler sees it.
class TestConn {
 public:
  virtual ~TestConn() = default;
  // The next request on the connection; nothing when the peer closed or sent garbage.
  virtual std::optional<TestRequest> ReadRequest() = 0;
  // A whole answer with Content-Length.
  virtual void Respond(int status, const TestHeaders& headers, std::string_view body) = 0;
  // Bytes as they are (for hand-made headers, chunked or streamed bodies).
  virtual bool WriteRaw(std::string_view bytes) = 0;
  // Drops the TCP connection at once.
  virtual void Drop() = 0;
  // Reads and discards bytes until the peer closes or the limit passes; true when the peer closed.
  virtual bool WaitPeerClose(std::chrono::milliseconds limit) = 0;
  // Sleeps, but returns early (false) once the server is stopping.
  virtual bool Sleep(std::chrono::milliseconds d) = 0;

  // WebSocket: answers the upgrade request (101) with no subprotocol and no extension.
  virtual bool AcceptWebSocket(const TestRequest& req) = 0;
  // The next message; nothing once the connection is closed (the close frame is answered).
  virtual std::optional<TestWsMessage> WsRead() = 0;
  virtual bool WsWrite(std::string_view data, bool binary = false) = 0;
  // Sends a close frame and waits for the client's answer.
  virtual void WsClose(uint16_t code = 1000) = 0;
  // The close code of the peer's close frame, after WsRead returned nothing.
  virtual int WsPeerCloseCode() = 0;
};

class TestHttpServer {
 public:
  using Handler = std::function<void(TestConn&)>;
  struct Options {
    bool tls = false;
    std::string certFile;  // PEM, for TLS
    std::string keyFile;
  };

  explicit TestHttpServer(Handler handler) : TestHttpServer(std::move(handler), Options{}) {}
  TestHttpServer(Handler handler, Options opts);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" + path (https, ws or wss as asked).
  std::string Url(const std::string& path = "/", const std::string& scheme = "") const;
  std::vector<TestRequest> Requests() const;
  int Connections() const;

  // A handler that answers every request of a connection with the same reply.
  static Handler Always(int status, TestHeaders headers, std::string body);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// gzip of the data (one member), for answers sent compressed.
std::string Gzip(std::string_view data);

}  // namespace orvidel::testing
