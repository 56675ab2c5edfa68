/*
 * Integration tests for the WebSocket client's dial, message exchange and close, run against a
 * scripted loopback HTTP server. Each test starts a TestHttpServer whose handler plays the peer on
 * its own connection, dials it with DialWebSocket using the options from Direct, then checks
 * results, errors, timings and the requests the server recorded. Peer behaviour, such as refusing,
 * staying silent, ignoring the close frame or dropping the connection, is scripted in the handler.
 * Timing bounds check that Close and failed dials end within their waits.
 */
#include "net/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/net_peers.h"
#include "support/support.h"
#include "support/test_http_server.h"

namespace orvidel::net {
namespace {

using ::testing::HasSubstr;
using testing::TestConn;
using testing::TestHttpServer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The proxy callback answers "no proxy" for every scheme, host and port, so each dial goes
// straight to the given address.
WsOptions Direct() {
  WsOptions o;
  o.proxy = [](std::string_view, std::string_view, uint16_t) { return std::optional<Proxy>(); };
  return o;
}

TEST(WebSocket, HandshakeAndMessages) {
  // The peer echoes the first message with a "text:" prefix, sends three raw bytes as a binary
  // frame, then reads until the client's close so the connection stays up until Close.
  TestHttpServer srv([](TestConn& c) {
    auto req = c.ReadRequest();
    if (!req || !c.AcceptWebSocket(*req)) return;
    auto m = c.WsRead();
    if (!m) return;
    c.WsWrite("text:" + m->data);
    c.WsWrite(std::string("\x00\x01\x02", 3), /*binary=*/true);
    c.WsRead();  // until our close
  });
  WsOptions opts = Direct();
  opts.headers = {{"X-Extra", "1"}};
  // The fragment must not reach the request target, while the query passes through unchanged
  // (checked below).
  auto ws = DialWebSocket(srv.Url("/agent/websocket?token=t&vsn=2.0.0#frag", "ws"), opts);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  // WriteText returns an error value that is empty on success, so ASSERT_FALSE means the write
  // went out.
  ASSERT_FALSE((*ws)->WriteText("hello"));
  auto text = (*ws)->Read();
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_FALSE(text->binary);
  EXPECT_EQ(text->data, "text:hello");
  auto bin = (*ws)->Read();
  ASSERT_TRUE(bin.ok()) << bin.error().message();
  EXPECT_TRUE(bin->binary);
  EXPECT_EQ(bin->data, std::string("\x00\x01\x02", 3));
  (*ws)->Close(milliseconds(3000));

  // The only request is the upgrade itself. Host carries the loopback address and port, the extra
  // header is sent, and no subprotocol or extension is offered.
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/agent/websocket?token=t&vsn=2.0.0");  // never the fragment
  EXPECT_EQ(reqs[0].Header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(reqs[0].Header("X-Extra"), "1");
  EXPECT_FALSE(reqs[0].HasHeader("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(reqs[0].HasHeader("Sec-WebSocket-Extensions"));
}

// Each case dials with its own handshake timeout and must fail with a message containing the
// expected text. Only the silent server's case reports a timeout.
TEST(WebSocket, DialFailures) {
  TestHttpServer refuse(TestHttpServer::Always(403, {}, "forbidden"));
  // The silent server accepts and never answers, so only the 300 ms handshake timeout can end that
  // dial.
  TestHttpServer silent([](TestConn& c) { c.Sleep(std::chrono::seconds(30)); });
  struct Case {
    std::string url;
    milliseconds limit;
    std::string error;
    bool timeout = false;
  } cases[] = {
      {refuse.Url("/agent/websocket", "ws"), milliseconds(10000), "websocket: bad handshake: 403 Forbidden"},
      {silent.Url("/agent/websocket", "ws"), milliseconds(300), "websocket: handshake timed out after 300ms",
       true},
      {"ws://127.0.0.1:" + std::to_string(testing::FreePort()) + "/", milliseconds(10000),
       "connection refused"},
      {"ftp://127.0.0.1/", milliseconds(10000), "websocket: unsupported scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    WsOptions opts = Direct();
    opts.handshakeTimeout = c.limit;
    auto start = Clock::now();
    auto ws = DialWebSocket(c.url, opts);
    ASSERT_FALSE(ws.ok()) << c.url;
    EXPECT_THAT(ws.error().message(), HasSubstr(c.error)) << c.url;
    EXPECT_EQ(ws.error().IsTimeout(), c.timeout) << c.url;
    // Cases with a 10 s limit must fail from the server's answer, the refused connect or the
    // scheme check, not by waiting the limit out.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8)) << c.url;
  }
}

// The peer reads and drops everything, so Close must give up after its 500 ms wait. A Read blocked
// in another thread must end with an error, and later calls must fail.
TEST(WebSocket, CloseReturnsWithinItsWaitWhenThePeerIgnoresOurCloseFrame) {
  std::atomic<bool> peerSawClose{false};
  TestHttpServer srv([&](TestConn& c) {
    auto req = c.ReadRequest();
    if (!req || !c.AcceptWebSocket(*req)) return;
    // Reads and drops bytes without answering anything, our close frame included.
    peerSawClose = c.WaitPeerClose(std::chrono::seconds(20));
  });
  auto ws = DialWebSocket(srv.Url("/", "ws"), Direct());
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  std::atomic<bool> readEnded{false};
  // Read runs concurrently with Close and must return an error rather than hang, or the join below
  // never completes.
  std::thread reader([&] {
    auto r = (*ws)->Read();
    EXPECT_FALSE(r.ok());
    readEnded = true;
  });
  auto start = Clock::now();
  (*ws)->Close(milliseconds(500));
  auto took = Clock::now() - start;
  // The lower bound shows Close really waited for an answer; 400 rather than 500 leaves room for
  // clock slack.
  EXPECT_GE(took, milliseconds(400));
  EXPECT_LT(took, std::chrono::seconds(5));
  reader.join();
  EXPECT_TRUE(readEnded);
  // Later calls fail at once.
  EXPECT_TRUE((*ws)->WriteText("late"));
  EXPECT_FALSE((*ws)->Read().ok());
  // Resetting destroys the client, after which the peer is expected to see the connection end
  // within 4 s.
  ws->reset();
  EXPECT_TRUE(orvidel::testing::Eventually([&] { return peerSawClose.load(); }, milliseconds(4000)));
}

// The peer reads frames until the client's close arrives, then records its code. Because the peer
// answers, Close must finish well inside its 3 s wait, and the code must be 1000.
TEST(WebSocket, CloseHandshakeWithACooperativePeer) {
  std::atomic<int> code{0};
  TestHttpServer srv([&](TestConn& c) {
    auto req = c.ReadRequest();
    if (!req || !c.AcceptWebSocket(*req)) return;
    while (c.WsRead()) {
    }
    code = c.WsPeerCloseCode();
  });
  auto ws = DialWebSocket(srv.Url("/", "ws"), Direct());
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  auto start = Clock::now();
  (*ws)->Close(milliseconds(3000));
  EXPECT_LT(Clock::now() - start, milliseconds(2500));
  ws->reset();
  // The result is not asserted here; if no code arrived, the EXPECT_EQ below fails on 0.
  orvidel::testing::Eventually([&] { return code != 0; }, milliseconds(4000));
  EXPECT_EQ(code, 1000);
}

// By path, the peer either sends a close frame with 1001 or drops the connection. Read must fail
// naming 1001, or 1006 for the drop. Later writes then fail, and Close still returns promptly.
TEST(WebSocket, PeerCloseFrameAndDroppedConnectionFailRead) {
  TestHttpServer srv([](TestConn& c) {
    auto req = c.ReadRequest();
    if (!req || !c.AcceptWebSocket(*req)) return;
    if (req->target == "/close") {
      c.WsClose(1001);
    } else {
      c.Drop();
    }
  });
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"/close", "websocket: close 1001 (going away)"},
      {"/drop", "websocket: close 1006 (abnormal closure)"},
  };
  for (const auto& c : cases) {
    auto ws = DialWebSocket(srv.Url(c.path, "ws"), Direct());
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    auto r = (*ws)->Read();
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.path;
    EXPECT_TRUE((*ws)->WriteText("after the end")) << c.path;
    auto start = Clock::now();
    (*ws)->Close(milliseconds(3000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << c.path;
  }
}

}  // namespace
}  // namespace orvidel::net
