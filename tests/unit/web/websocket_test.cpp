/*
 * Tests the WebSocket layer in three groups: server frame encoding with FrameHeader and
 * EncodeFrame, the upgrade handshake with AcceptKey, SwitchingProtocols and CheckUpgrade, and the
 * incremental Decoder. The handshake cases each start from one default request and change or
 * remove single headers, so each case isolates one check. Decoder tests go through the Decode
 * helper, which runs the same bytes twice, fed whole and fed one byte at a time. It fails the test
 * if the two event lists differ, then returns events as short strings that the cases compare.
 */
#include "web/websocket.h"

#include <gtest/gtest.h>

#include "recorder.h"
#include "support/ws_peer.h"

namespace orvidel::web::ws {
namespace {

using orvidel::testing::WsClientFrame;
using testing::MakeRequest;

// Each int is narrowed to char, so values up to 0xFF become single raw bytes, including zero bytes
// that a string literal would end on.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// The first byte 0x81 is the FIN bit plus the text opcode, and the second byte never has its mask
// bit 0x80 set. A length of 126 moves to the two-byte form, 126 then 0 and 126. A length of 65536
// needs the eight-byte form, 127 then 0,0,0,0,0,1,0,0.
TEST(WebSocketFrames, ServerFramesUseTheShortestLengthFormAndNoMask) {
  struct Case {
    std::size_t length;
    std::string header;
  } cases[] = {
      {0, Bytes({0x81, 0})},
      {125, Bytes({0x81, 125})},
      {126, Bytes({0x81, 126, 0, 126})},
      {65535, Bytes({0x81, 126, 0xFF, 0xFF})},
      {65536, Bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(FrameHeader(Op::Text, c.length), c.header) << c.length;
  // Control frames keep the FIN bit: 0x89 is ping, 0x88 is close and 0x8A is pong, each with a
  // one-byte length.
  EXPECT_EQ(EncodeFrame(Op::Ping, ""), Bytes({0x89, 0}));
  EXPECT_EQ(EncodeFrame(Op::Close, ""), Bytes({0x88, 0}));
  EXPECT_EQ(EncodeFrame(Op::Pong, "hi"), Bytes({0x8A, 2, 'h', 'i'}));
}

TEST(WebSocketHandshake, TheAcceptKeyOfTheProtocolsExample) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(SwitchingProtocols("abc"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: abc\r\n\r\n");
}

TEST(WebSocketHandshake, TheUpgradeChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::string method;
    // An empty value erases the header, so each case can model both a wrong header and a missing
    // one.
    std::vector<std::pair<std::string, std::string>> headers;  // replace (or remove, when empty) the defaults
    int status;
  } cases[] = {
      {"a browser's request", "GET", {}, 101},
      {"tokens among others, any case",
       "GET",
       {{"Connection", "keep-alive, UPGRADE"}, {"Upgrade", "WebSocket"}},
       101},
      {"no Connection header (a plain page request)", "GET", {{"Connection", ""}}, 400},
      {"Connection without upgrade", "GET", {{"Connection", "keep-alive"}}, 400},
      {"no websocket in Upgrade", "GET", {{"Upgrade", "h2c"}}, 400},
      {"a POST", "POST", {}, 405},
      {"a POST that is no handshake either", "POST", {{"Upgrade", ""}}, 400},
      {"version 8", "GET", {{"Sec-WebSocket-Version", "8"}}, 400},
      {"no version", "GET", {{"Sec-WebSocket-Version", ""}}, 400},
      {"no Origin", "GET", {{"Origin", ""}}, 101},
      {"the Origin's host in another case",
       "GET",
       {{"Origin", "http://LOCALHOST:3366"}, {"Host", "localhost:3366"}},
       101},
      {"another host", "GET", {{"Origin", "http://evil.test"}}, 403},
      {"another port", "GET", {{"Origin", "http://127.0.0.1:3367"}}, 403},
      {"the null origin", "GET", {{"Origin", "null"}}, 403},
      {"no key", "GET", {{"Sec-WebSocket-Key", ""}}, 400},
      {"a wrong origin before a missing key",
       "GET",
       {{"Origin", "http://evil.test"}, {"Sec-WebSocket-Key", ""}},
       403},
  };
  // Each case rebuilds the default handshake below and then applies its overrides in order.
  for (const auto& c : cases) {
    Request r = MakeRequest(c.method, "/log/tail");
    r.header.set("Upgrade", "websocket");
    r.header.set("Connection", "Upgrade");
    r.header.set("Sec-WebSocket-Version", "13");
    r.header.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    // The expected results require the Origin's host and port to match the request's Host: another
    // port gives 403, a host in another case passes, and a missing Origin passes.
    r.header.set("Origin", "http://127.0.0.1:3366");
    for (const auto& [k, v] : c.headers) {
      if (v.empty()) {
        r.header.erase(k);
      } else {
        r.header.set(k, v);
      }
    }
    // The cases fix the order of the checks. A POST with no Upgrade header gives 400, not 405, and
    // a wrong origin gives 403 even when the key is also missing.
    Upgrade u = CheckUpgrade(r);
    EXPECT_EQ(u.status, c.status) << c.name << ": " << u.reason;
    EXPECT_EQ(u.reason.empty(), c.status == 101) << c.name;
    if (c.status == 101) {
      EXPECT_EQ(u.accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") << c.name;
    }
  }
}

// Every event the decoder gives for the bytes, fed whole and then one byte at a time (both must agree);
// "error" ends the list when the decoder fails.
std::vector<std::string> Decode(const std::string& bytes, std::size_t limit = 512) {
  // Each Feed may complete several frames, so the inner loop drains Next until it reports that it
  // needs more bytes or an error.
  auto run = [&](std::size_t piece) {
    std::vector<std::string> out;
    Decoder d(limit);
    // The last pass feeds an empty view at the end of the bytes, which substr allows, so the
    // decoder also sees a Feed that adds nothing.
    for (std::size_t i = 0; i <= bytes.size(); i += piece) {
      d.Feed(std::string_view(bytes).substr(i, piece));
      for (;;) {
        // Next gives an error for a failed decode, an empty result when it needs more bytes, or an
        // event.
        auto ev = d.Next();
        if (!ev.ok()) {
          out.push_back("error");
          return out;
        }
        if (!*ev) break;
        const Event& e = **ev;
        switch (e.kind) {
          case Event::Kind::Message:
            // Payloads over 20 bytes show only their length, so a large message makes a short
            // expected string, such as "65536 bytes".
            out.push_back((e.type == Op::Text ? "text:" : "binary:") +
                          (e.payload.size() > 20 ? std::to_string(e.payload.size()) + " bytes" : e.payload));
            break;
          case Event::Kind::Ping:
            out.push_back("ping:" + e.payload);
            break;
          case Event::Kind::Pong:
            out.push_back("pong:" + e.payload);
            break;
          case Event::Kind::Close:
            out.push_back("close:" + CloseMessage(e.closeCode, e.closeText));
            break;
        }
      }
    }
    return out;
  };
  // The piece size is the length plus one, so empty input still gets a nonzero step and the loop
  // ends after one Feed.
  std::vector<std::string> whole = run(bytes.size() + 1);
  EXPECT_EQ(run(1), whole) << "fed byte by byte";
  return whole;
}

using V = std::vector<std::string>;

TEST(WebSocketDecoder, MessagesOfEveryLengthForm) {
  struct Case {
    std::size_t length;
  } cases[] = {{0}, {125}, {126}, {65535}, {65536}};
  for (const auto& c : cases) {
    std::string payload(c.length, 'x');
    std::string want = c.length > 20 ? std::to_string(c.length) + " bytes" : payload;
    // The limit is raised to 1 << 20 because the default 512 would reject the longer payloads.
    EXPECT_EQ(Decode(WsClientFrame(1, payload), 1 << 20), V{"text:" + want}) << c.length;
  }
  // The bytes 0xFF 0xFE are not valid UTF-8, yet the binary frame decodes, and the text frame that
  // follows in the same piece is still reported.
  EXPECT_EQ(Decode(WsClientFrame(2, "\xff\xfe") + WsClientFrame(1, "next")),
            (V{"binary:\xff\xfe", "text:next"}))
      << "binary messages and two frames in one piece";
}

TEST(WebSocketDecoder, FragmentsAndControlFrames) {
  struct Case {
    const char* name;
    std::string bytes;
    V events;
  } cases[] = {
      {"three fragments",
       WsClientFrame(1, "ab", false) + WsClientFrame(0, "cd", false) + WsClientFrame(0, "ef"),
       {"text:abcdef"}},
      {"a ping between fragments",
       WsClientFrame(1, "ab", false) + WsClientFrame(9, "p") + WsClientFrame(0, "cd"),
       {"ping:p", "text:abcd"}},
      {"a pong", WsClientFrame(10, ""), {"pong:"}},
      {"a close with code and text",
       WsClientFrame(8,
                     "\x03\xe8"
                     "bye"),
       {"close:websocket: close 1000 (normal): bye"}},
      {"going away", WsClientFrame(8, "\x03\xe9"), {"close:websocket: close 1001 (going away)"}},
      {"a close without a body", WsClientFrame(8, ""), {"close:websocket: close 1005 (no status)"}},
      {"an application code", WsClientFrame(8, "\x0f\xa0"), {"close:websocket: close 4000"}},
      {"a close of one byte", WsClientFrame(8, "\x03"), {"error"}},
      {"a code that is never sent", WsClientFrame(8, "\x03\xee"), {"error"}},
      {"a close text that is not UTF-8", WsClientFrame(8, "\x03\xe8\xff"), {"error"}},
      {"an unmasked frame", WsClientFrame(1, "a", true, false), {"error"}},
      {"RSV bits", WsClientFrame(1, "a", true, true, 4), {"error"}},
      {"an unknown opcode", WsClientFrame(3, "a"), {"error"}},
      {"a fragmented ping", WsClientFrame(9, "a", false), {"error"}},
      {"a ping of 126 bytes", WsClientFrame(9, std::string(126, 'p')), {"error"}},
      {"a continuation without a message", WsClientFrame(0, "a"), {"error"}},
      {"a new message inside one", WsClientFrame(1, "a", false) + WsClientFrame(1, "b"), {"error"}},
      {"events before a failure stay", WsClientFrame(1, "ok") + WsClientFrame(3, ""), {"text:ok", "error"}},
  };
  // Each close payload starts with a big-endian code, for example 0x03 0xE8 for 1000. A one-byte
  // body and a code the cases expect never to be sent both fail.
  for (const auto& c : cases) EXPECT_EQ(Decode(c.bytes), c.events) << c.name;
}

// Fragments are summed against the limit: 300 plus 212 is 512 and passes, while 300 plus 213
// fails. In the last case the 16-byte ping between fragments does not count, so 500 plus 12 still
// fits.
TEST(WebSocketDecoder, TheReadLimitCountsAWholeMessage) {
  struct Case {
    const char* name;
    std::string bytes;
    V events;
  } cases[] = {
      {"512 bytes", WsClientFrame(1, std::string(512, 'a')), {"text:512 bytes"}},
      {"513 bytes", WsClientFrame(1, std::string(513, 'a')), {"error"}},
      {"300 and 212 in two fragments",
       WsClientFrame(1, std::string(300, 'a'), false) + WsClientFrame(0, std::string(212, 'b')),
       {"text:512 bytes"}},
      {"300 and 213 in two fragments",
       WsClientFrame(1, std::string(300, 'a'), false) + WsClientFrame(0, std::string(213, 'b')),
       {"error"}},
      {"control frames do not count",
       WsClientFrame(1, std::string(500, 'a'), false) + WsClientFrame(9, "0123456789abcdef") +
           WsClientFrame(0, "012345678901"),
       {"ping:0123456789abcdef", "text:512 bytes"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.bytes), c.events) << c.name;

  // A frame that claims an enormous length fails on its header, before any payload is kept.
  Decoder d(512);
  // The second byte 0xFF sets the mask bit and selects the eight-byte length, and 0,0,1,0,0,0,0,0
  // claims 2^40 bytes. Next must fail with no mask key or payload fed.
  d.Feed(Bytes({0x81, 0xFF, 0, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(d.Next().ok());
  Decoder d2(512);
  // With 0x80 as the first length byte, the claimed length has its top bit set.
  d2.Feed(Bytes({0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(d2.Next().ok()) << "a 64-bit length with its top bit set";
}

}  // namespace
}  // namespace orvidel::web::ws
