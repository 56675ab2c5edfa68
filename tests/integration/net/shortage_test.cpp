// Requests and dials when the process runs out of what they need, or a hostile server sends what Asio,
// Beast or the library refuse by throwing: each is a failure of that one request or dial, never an
// exception in the caller's task, and the next request works once the shortage is over.

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/spawn.h"
#include "net/http_client.h"
#include "net/websocket.h"
#include "support/descriptors.h"
#include "support/task_fault.h"
#include "support/test_http_server.h"

namespace orvidel::net {
namespace {

using testing::DescriptorShortage;
using ::testing::HasSubstr;
using testing::TaskStartsFail;
using testing::TestConn;
using testing::TestHttpServer;

HttpClient Direct() {
  HttpClientOptions o;
  o.proxy = [](std::string_view, std::string_view, uint16_t) { return std::optional<Proxy>(); };
  return HttpClient(o);
}

WsOptions DirectWs() {
  WsOptions o;
  o.proxy = [](std::string_view, std::string_view, uint16_t) { return std::optional<Proxy>(); };
  return o;
}

HttpRequest Get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeout = std::chrono::seconds(10);
  return r;
}

// A WebSocket peer that echoes one message.
void Echo(TestConn& c) {
  auto req = c.ReadRequest();
  if (!req || !c.AcceptWebSocket(*req)) return;
  if (auto m = c.WsRead()) c.WsWrite(m->data);
  c.WsRead();
}

TEST(Shortage, ARequestWithoutDescriptorsFailsAndTheNextOneWorks) {
  if (!testing::InChildForShortage()) return;
  TestHttpServer srv(TestHttpServer::Always(200, {}, "ok"));
  HttpClient client = Direct();
  {
    DescriptorShortage shortage;
    shortage.Take();
    auto r = client.Do(Get(srv.Url("/x")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.message(), "Get \"" + srv.Url("/x") + "\": dial tcp 127.0.0.1:" +
                                     std::to_string(srv.port()) + ": too many open files");
  }
  auto r = client.Do(Get(srv.Url("/x")));
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.response.body, "ok");
}

TEST(Shortage, ADialWithoutDescriptorsFailsAndTheNextOneWorks) {
  if (!testing::InChildForShortage()) return;
  TestHttpServer srv(Echo);
  {
    DescriptorShortage shortage;
    shortage.Take();
    auto ws = DialWebSocket(srv.Url("/ws", "ws"), DirectWs());
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().message(),
              "dial tcp 127.0.0.1:" + std::to_string(srv.port()) + ": too many open files");
  }
  auto ws = DialWebSocket(srv.Url("/ws", "ws"), DirectWs());
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  ASSERT_FALSE((*ws)->WriteText("hello"));
  auto m = (*ws)->Read();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->data, "hello");
  (*ws)->Close(std::chrono::seconds(3));
}

// Beast's field container holds no field of 64 KiB or more and throws for one, well below the header limit
// of 1 MiB: an answer from a broken or hostile server.
TEST(HostileAnswer, AFieldTooLargeForBeastFailsTheRequest) {
  const std::string big(70000, 'a');
  struct Case {
    std::string name;
    std::string answer;
    std::string error;
  } cases[] = {
      {"a header field", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Big: " + big + "\r\n\r\nok",
       "reading the answer: field value too large"},
      {"a chunked trailer field",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Big: " + big + "\r\n\r\n",
       "reading the body: field value too large"},
  };
  for (const auto& c : cases) {
    TestHttpServer srv([&](TestConn& conn) {
      if (conn.ReadRequest()) conn.WriteRaw(c.answer);
      conn.WaitPeerClose(std::chrono::seconds(10));
    });
    auto r = Direct().Do(Get(srv.Url("/x")));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error.message(), HasSubstr(c.error)) << c.name;
  }
}

// The opening handshake's answer is held to Beast's header limit of 8 KiB, below the field container's;
// the failure names it, not a status the server never sent.
TEST(HostileAnswer, AHandshakeAnswerOverTheHeaderLimitFailsTheDialWithItsReason) {
  TestHttpServer srv([](TestConn& c) {
    if (c.ReadRequest()) {
      c.WriteRaw("HTTP/1.1 101 Switching Protocols\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
    }
    c.WaitPeerClose(std::chrono::seconds(10));
  });
  auto ws = DialWebSocket(srv.Url("/ws", "ws"), DirectWs());
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().message(), "websocket: handshake: header limit exceeded");
}

TEST(Shortage, AConnectionWhoseTaskCannotStartFailsTheDial) {
  TestHttpServer srv(Echo);
  {
    TaskStartsFail fail("websocket");
    auto ws = DialWebSocket(srv.Url("/ws", "ws"), DirectWs());
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().message(),
              "websocket: cannot start task websocket: resource temporarily unavailable");
  }
  auto ws = DialWebSocket(srv.Url("/ws", "ws"), DirectWs());
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  (*ws)->Close(std::chrono::seconds(3));
}

TEST(Shortage, ANameLookupWhoseTaskCannotStartFailsTheRequest) {
  TestHttpServer srv(TestHttpServer::Always(200, {}, "ok"));
  const std::string url = "http://localhost:" + std::to_string(srv.port()) + "/x";
  {
    TaskStartsFail fail("name lookup");
    auto r = Direct().Do(Get(url));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.message(),
              "Get \"" + url +
                  "\": dial tcp: lookup localhost: cannot start task name lookup: resource "
                  "temporarily unavailable");
  }
  auto r = Direct().Do(Get(url));
  ASSERT_TRUE(r.ok()) << r.error.message();
}

}  // namespace
}  // namespace orvidel::net
