/*
 * Implements the server half of the WebSocket protocol for the live log: the handshake checks, the
 * accept key and 101 answer, unmasked final server frames, readable close messages, and a Decoder
 * for client bytes. Feed appends bytes to buf_; Next consumes whole frames from pos_ on,
 * reassembles fragments in message_, and hands control frames out at once, even between fragments.
 * A failure is sticky: once set, every later Next returns it.
 */
#include "web/websocket.h"

#include <openssl/sha.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/url/parse.hpp>

#include "base/utf8.h"
#include "web/csrf.h"

namespace orvidel::web::ws {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any header of the name holds the token in its comma-separated list, without regard to case.
bool hasToken(const Request& r, std::string_view name, std::string_view token) {
  // equal_range covers repeated headers, and each comma-separated element is trimmed, so
  // "keep-alive, Upgrade" matches "upgrade".
  auto range = r.header.equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view t = trim(v.substr(0, comma));
      if (boost::iequals(t, token)) return true;
      // Without a comma, the substr above already took the rest of the value.
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool sameOrigin(const Request& r) {
  auto it = r.header.find("Origin");
  // Requests without Origin pass.
  if (it == r.header.end()) return true;
  std::string_view origin(it->value().data(), it->value().size());
  auto u = boost::urls::parse_uri(origin);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return false;
  std::string_view host(u->encoded_host_and_port().data(), u->encoded_host_and_port().size());
  return boost::iequals(host, r.Header("Host"));
}

bool validCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

Upgrade CheckUpgrade(const Request& r) {
  auto refuse = [](int status, const char* reason) { return Upgrade{status, reason, ""}; };
  if (!hasToken(r, "Connection", "upgrade"))
    return refuse(400, "websocket: the Connection header has no upgrade token");
  if (!hasToken(r, "Upgrade", "websocket"))
    return refuse(400, "websocket: the Upgrade header has no websocket token");
  if (r.method != "GET") return refuse(405, "websocket: the request method is not GET");
  if (!hasToken(r, "Sec-WebSocket-Version", "13"))
    return refuse(400, "websocket: the Sec-WebSocket-Version header does not name version 13");
  if (!sameOrigin(r)) return refuse(403, "websocket: the Origin header names another host");
  // Kept in a named string so the trimmed view below does not point into a temporary.
  const std::string keyHeader = r.Header("Sec-WebSocket-Key");
  std::string_view key = trim(keyHeader);
  if (key.empty()) return refuse(400, "websocket: the Sec-WebSocket-Key header is missing");
  return Upgrade{101, "", AcceptKey(key)};
}

std::string AcceptKey(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), false, true);
}

std::string SwitchingProtocols(const std::string& accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

// 0x80 sets FIN; the mask bit is never set. Lengths: 100 gives one byte (100); 300 gives 126 then
// 0x01 0x2C; 70000 gives 127 then eight big-endian bytes.
std::string FrameHeader(Op op, std::size_t n) {
  std::string h;
  h += static_cast<char>(0x80 | static_cast<uint8_t>(op));
  if (n <= 125) {
    h += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    h += static_cast<char>(126);
    h += static_cast<char>(n >> 8);
    h += static_cast<char>(n & 0xFF);
  } else {
    h += static_cast<char>(127);
    uint64_t v = n;
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((v >> shift) & 0xFF);
  }
  return h;
}

std::string EncodeFrame(Op op, std::string_view payload) {
  std::string f = FrameHeader(op, payload.size());
  f.append(payload);
  return f;
}

// Codes without a name print only the number, e.g. "websocket: close 4000: bye".
std::string CloseMessage(int code, std::string_view text) {
  const char* name = nullptr;
  switch (code) {
    case 1000:
      name = "normal";
      break;
    case 1001:
      name = "going away";
      break;
    case 1002:
      name = "protocol error";
      break;
    case 1003:
      name = "unsupported data";
      break;
    case 1005:
      name = "no status";
      break;
    case 1007:
      name = "invalid payload data";
      break;
    case 1008:
      name = "policy violation";
      break;
    case 1009:
      name = "message too big";
      break;
    case 1010:
      name = "mandatory extension missing";
      break;
    case 1011:
      name = "internal server error";
      break;
    case 1012:
      name = "service restart";
      break;
    case 1013:
      name = "try again later";
      break;
    case 1014:
      name = "bad gateway";
      break;
    default:
      break;
  }
  std::string m = "websocket: close " + std::to_string(code);
  if (name) m += std::string(" (") + name + ")";
  if (!text.empty()) m += ": " + std::string(text);
  return m;
}

void Decoder::Feed(std::string_view bytes) {
  // When everything was decoded the buffer is reset before appending, so it does not grow across
  // frames.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  buf_.append(bytes);
}

base::Result<std::optional<Event>> Decoder::Next() {
  if (failed_) return failed_;
  auto fail = [&](const std::string& why) -> base::Result<std::optional<Event>> {
    // Dropping the buffer releases its memory; no further bytes are decoded.
    failed_ = base::Error("websocket: " + why);
    buf_.clear();
    pos_ = 0;
    return failed_;
  };
  for (;;) {
    std::string_view in(buf_);
    in.remove_prefix(pos_);
    // An empty optional tells the caller that more bytes are needed.
    if (in.size() < 2) return std::optional<Event>();
    auto byte = [&](std::size_t i) { return static_cast<uint8_t>(in[i]); };
    const bool fin = byte(0) & 0x80;
    if (byte(0) & 0x70) return fail("RSV bits set");
    const auto op = static_cast<Op>(byte(0) & 0x0F);
    // Opcode bit 3 marks control frames (8, 9, 10).
    const bool control = (byte(0) & 0x08) != 0;
    switch (op) {
      case Op::Continuation:
      case Op::Text:
      case Op::Binary:
      case Op::Close:
      case Op::Ping:
      case Op::Pong:
        break;
      default:
        return fail("unknown opcode " + std::to_string(byte(0) & 0x0F));
    }
    if (!(byte(1) & 0x80)) return fail("client frame not masked");
    uint64_t len = byte(1) & 0x7F;
    std::size_t head = 2;
    // Tested before the extended length is read, so a control frame claiming 126 or 127 fails
    // here.
    if (control && (!fin || len > 125)) return fail("fragmented or long control frame");
    if (len == 126) {
      if (in.size() < 4) return std::optional<Event>();
      len = (uint64_t{byte(2)} << 8) | byte(3);
      head = 4;
    } else if (len == 127) {
      if (in.size() < 10) return std::optional<Event>();
      len = 0;
      for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | byte(i);
      // The top bit of the 64-bit length must be zero.
      if (len >> 63) return fail("frame length out of range");
      head = 10;
    }
    if (!control) {
      if (op == Op::Continuation && !inMessage_) return fail("continuation frame without a message");
      if (op != Op::Continuation && inMessage_) return fail("new message inside a fragmented one");
      // len is compared with the limit alone first, so a huge claimed length cannot wrap the sum.
      // With limit 1000 and 900 bytes kept, a 200-byte fragment fails before its payload arrives.
      if (len > limit_ || message_.size() + len > limit_) return fail("message over the read limit");
    }
    // The 4 bytes after the header are the masking key; the whole frame must be buffered before
    // decoding.
    if (in.size() < head + 4 + len) return std::optional<Event>();
    const std::size_t n = static_cast<std::size_t>(len);
    std::string payload(in.substr(head + 4, n));
    // Each payload byte is XORed with key byte i mod 4.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(payload[i] ^ in[head + (i & 3)]);
    pos_ += head + 4 + n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ > 4096) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }

    // Control frames return here without touching inMessage_ or message_, so a fragmented message
    // goes on after them.
    Event ev;
    switch (op) {
      case Op::Ping:
        ev.kind = Event::Kind::Ping;
        ev.payload = std::move(payload);
        return std::optional<Event>(std::move(ev));
      case Op::Pong:
        ev.kind = Event::Kind::Pong;
        ev.payload = std::move(payload);
        return std::optional<Event>(std::move(ev));
      case Op::Close:
        ev.kind = Event::Kind::Close;
        ev.closeCode = kCloseNoStatus;
        if (payload.size() == 1) return fail("close frame of one byte");
        if (payload.size() >= 2) {
          // The code is big-endian: 0x03 0xE8 gives 1000.
          ev.closeCode = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
          if (!validCloseCode(ev.closeCode))
            return fail("invalid close code " + std::to_string(ev.closeCode));
          ev.closeText = payload.substr(2);
          if (!base::ValidUTF8(ev.closeText)) return fail("close text is not UTF-8");
        }
        return std::optional<Event>(std::move(ev));
      default:
        break;
    }
    // The first frame fixes the message type; continuations keep it.
    if (op != Op::Continuation) {
      inMessage_ = true;
      messageType_ = op;
    }
    message_.append(payload);
    // A non-final fragment loops to the next buffered frame, returning nothing if it is
    // incomplete.
    if (!fin) continue;
    inMessage_ = false;
    ev.kind = Event::Kind::Message;
    ev.type = messageType_;
    // exchange leaves message_ empty for the next message.
    ev.payload = std::exchange(message_, std::string());
    return std::optional<Event>(std::move(ev));
  }
}

}  // namespace orvidel::web::ws
