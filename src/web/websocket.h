#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/http.h"

// The server side of RFC 6455, as the live log needs it: the checks of the opening handshake and its
// answer, server frames (never masked, never fragmented) and a decoder of client frames that reassembles
// fragmented messages under a size limit. No extensions, no subprotocols. Pure functions and one decoder
// object; the sockets belong to the live log.
namespace orvidel::web::ws {

enum class Op : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close codes that matter here.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseNoStatus = 1005;  // a close frame without a body

// The judgement of a request that asks to become a WebSocket.
struct Upgrade {
  int status = 101;    // 101: accepted; else the status of the refusal
  std::string reason;  // why it was refused, for the log
  std::string accept;  // Sec-WebSocket-Accept, when accepted
};

// Checks, in this order: "upgrade" among the tokens of Connection and "websocket" among those of Upgrade
// (400), the method GET (405), "13" among the tokens of Sec-WebSocket-Version (400), the origin (403), a
// Sec-WebSocket-Key (400). The origin passes when the request has no Origin header, or when the host (with
// port) of its URL equals the Host header, letters compared without case; "null" and anything without a
// host fail.
Upgrade CheckUpgrade(const Request& r);

// base64(SHA-1(key + the protocol's GUID)).
std::string AcceptKey(std::string_view key);

// The whole 101 answer that switches the connection over.
std::string SwitchingProtocols(const std::string& accept);

// The header of one unmasked, final server frame with the payload's length in its shortest form.
std::string FrameHeader(Op op, std::size_t payloadSize);
// Header and payload together.
std::string EncodeFrame(Op op, std::string_view payload);

// What the decoder delivers: a whole data message, or a control frame.
struct Event {
  enum class Kind { Message, Ping, Pong, Close };
  Kind kind = Kind::Message;
  Op type = Op::Text;   // of a message: Text or Binary
  std::string payload;  // the message, or the ping's or pong's data
  int closeCode = 0;    // of a close: its code (kCloseNoStatus for an empty body) and text
  std::string closeText;
};

// "websocket: close 1000 (normal)", with ": " and the text when the close carried one.
std::string CloseMessage(int code, std::string_view text);

// Decodes the frames a client sends. Bytes go in with Feed in whatever pieces they arrive; Next gives the
// next whole event, nothing while more bytes are needed, or a failure that ends the connection: a frame
// that is not masked, RSV bits, an unknown opcode, a control frame that is fragmented or longer than 125
// bytes, a continuation without a message or a new message inside one, a close body of one byte, with an
// invalid code or text that is not UTF-8, and a data message longer than the limit in all its fragments
// (tested from the frame headers, before a payload is kept). It holds at most one frame's payload beyond
// the limit's worth of message, whatever the sender claims. Not safe for concurrent use.
class Decoder {
 public:
  explicit Decoder(std::size_t readLimit) : limit_(readLimit) {}
  void Feed(std::string_view bytes);
  base::Result<std::optional<Event>> Next();

 private:
  std::string buf_;
  std::size_t pos_ = 0;  // the first byte of buf_ not yet decoded
  std::size_t limit_;
  bool inMessage_ = false;
  Op messageType_ = Op::Text;
  std::string message_;
  base::Error failed_;
};

}  // namespace orvidel::web::ws
