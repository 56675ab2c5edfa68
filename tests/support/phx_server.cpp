/*
 * Implements the loopback Phoenix test server: an accept thread hands each TCP socket to a
 * PhxConnection whose Serve runs on its own thread, reads the HTTP opening request, answers it as
 * the connection's PhxScript says, then decodes WebSocket frames, records them and replies as a
 * Phoenix endpoint would. With an HTTP handler set, each socket first goes to Sniff, which peeks
 * at the request head and either builds a PhxConnection or serves one plain HTTP exchange. Each
 * connection's records sit under its mu_ and wake waiters through cv_, while writes and the fd
 * itself are guarded by write_mu_. The destructor wakes the accept thread through an eventfd,
 * shuts every socket down and joins all threads.
 */
#include "support/phx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/text.h"

namespace orvidel::testing {

namespace {

namespace http = boost::beast::http;

// SHA-1 and base64, for the Sec-WebSocket-Accept value only.
std::array<uint8_t, 20> Sha1(const std::string& in) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg = in;
  uint64_t bits = static_cast<uint64_t>(in.size()) * 8;
  // Padding per SHA-1: a 0x80 byte, zeros up to 56 mod 64, then the bit length in 8 big-endian
  // bytes; a 24-character key plus the 36-character GUID is 60 bytes, padded to 120 and then 128,
  // so two blocks.
  msg += static_cast<char>(0x80);
  while (msg.size() % 64 != 56) msg += '\0';
  for (int i = 7; i >= 0; --i) msg += static_cast<char>((bits >> (i * 8)) & 0xff);
  auto rol = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  // Each 64-byte block is read as 16 big-endian words, expanded to 80 and mixed into the five-word
  // state h.
  for (std::size_t off = 0; off < msg.size(); off += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t(uint8_t(msg[off + 4 * i])) << 24) | (uint32_t(uint8_t(msg[off + 4 * i + 1])) << 16) |
             (uint32_t(uint8_t(msg[off + 4 * i + 2])) << 8) | uint32_t(uint8_t(msg[off + 4 * i + 3]));
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      // Every round shifts the five working values along; after the block they are added back into
      // h.
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::array<uint8_t, 20> out;
  // The digest is the five state words written out big-endian, 4 bytes each.
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = uint8_t(h[i] >> (24 - 8 * j));
  return out;
}

// Each group of 3 input bytes becomes 4 characters, and a short last group is padded with '='; a
// 20-byte digest gives six full groups (24 characters) plus one 2-byte group (3 characters and
// '='), 28 in all.
std::string Base64(const uint8_t* p, std::size_t n) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < n ? tbl[(v >> 6) & 63] : '=';
    out += i + 2 < n ? tbl[v & 63] : '=';
  }
  return out;
}

// The client's Sec-WebSocket-Key with the fixed GUID of the WebSocket handshake appended, hashed
// and base64-encoded, is what the client checks in the 101 answer.
std::string AcceptKey(const std::string& key) {
  auto d = Sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  return Base64(d.data(), d.size());
}

// Binary frames are kept raw with decoded false; text is parsed without throwing (the false
// argument), so malformed JSON or a wrong shape also leaves decoded false while data stays
// recorded.
PhxFrame MakeFrame(bool text, std::string data) {
  PhxFrame f;
  f.at = PhxClock::now();
  f.text = text;
  f.data = std::move(data);
  if (!text) return f;
  PhxJson arr = PhxJson::parse(f.data, nullptr, false);
  if (arr.is_array() && arr.size() == 5 && arr[2].is_string() && arr[3].is_string()) {
    f.decoded = true;
    f.join_ref = arr[0];
    f.ref = arr[1];
    f.topic = arr[2].get<std::string>();
    f.event = arr[3].get<std::string>();
    f.payload = arr[4];
  }
  return f;
}

}  // namespace

// ---- PhxConnection

PhxConnection::PhxConnection(int index, int fd, PhxScript script)
    : index_(index), accepted_at_(PhxClock::now()), fd_(fd), script_(std::move(script)) {}

// Ended closes the fd and sets it to -1 first, so this close runs only when Serve never reached
// Ended.
PhxConnection::~PhxConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns empty when the time runs out, or when the connection ended before a full request head
// was parsed.
std::optional<PhxRequest> PhxConnection::Request(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return request_.has_value() || closed_at_.has_value(); });
  return request_;
}

bool PhxConnection::Upgraded() {
  std::lock_guard lk(mu_);
  return upgraded_;
}

// Copies every frame, including those already taken by a wait.
std::vector<PhxFrame> PhxConnection::Frames() {
  std::lock_guard lk(mu_);
  std::vector<PhxFrame> out;
  for (const auto& [f, taken] : frames_) out.push_back(f);
  return out;
}

// The predicate runs under mu_ on each wake, so it must not call back into this connection;
// marking the match taken lets repeated waits with the same predicate return successive frames.
std::optional<PhxFrame> PhxConnection::WaitFrame(const std::function<bool(const PhxFrame&)>& pred,
                                                 std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::optional<PhxFrame> found;
  cv_.wait_for(lk, timeout, [&] {
    for (auto& [f, taken] : frames_) {
      if (!taken && pred(f)) {
        taken = true;
        found = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

// An empty topic matches any topic.
std::optional<PhxFrame> PhxConnection::WaitEvent(const std::string& event, std::chrono::milliseconds timeout,
                                                 const std::string& topic) {
  return WaitFrame(
      [&](const PhxFrame& f) { return f.decoded && f.event == event && (topic.empty() || f.topic == topic); },
      timeout);
}

// A default PhxJson is null, which Push then sends as the join ref.
PhxJson PhxConnection::JoinRef(const std::string& topic) {
  std::lock_guard lk(mu_);
  auto it = join_refs_.find(topic);
  return it == join_refs_.end() ? PhxJson() : it->second;
}

// Holding write_mu_ keeps frames from concurrent senders from interleaving; a partial send
// continues from off, EINTR retries, and any other failure or a closed fd drops the rest silently,
// while MSG_NOSIGNAL keeps a reset peer from raising SIGPIPE.
void PhxConnection::Write(const std::string& bytes) {
  std::lock_guard lk(write_mu_);
  std::size_t off = 0;
  while (fd_ >= 0 && off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Server frames are unmasked and always final (0x80). Length forms: 100 bytes is one byte; 200
// bytes is 126 then 0x00 0xC8; 70000 bytes is 127 then 8 big-endian bytes.
void PhxConnection::Frame(uint8_t opcode, const std::string& payload) {
  std::string h;
  h += static_cast<char>(0x80 | opcode);
  uint64_t n = payload.size();
  if (n < 126) {
    h += static_cast<char>(n);
  } else if (n < 65536) {
    h += static_cast<char>(126);
    h += static_cast<char>(n >> 8);
    h += static_cast<char>(n & 0xff);
  } else {
    h += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  Write(h + payload);
}

void PhxConnection::SendText(const std::string& text) {
  Frame(0x1, text);
}
void PhxConnection::SendBinary(const std::string& data) {
  Frame(0x2, data);
}

void PhxConnection::Send(const PhxJson& join_ref, const PhxJson& ref, const std::string& topic,
                         const std::string& event, const PhxJson& payload) {
  SendText(PhxJson::array({join_ref, ref, topic, event, payload}).dump());
}

// A null ref marks the message as a server-initiated event rather than a reply.
void PhxConnection::Push(const std::string& topic, const std::string& event, const PhxJson& payload) {
  Send(JoinRef(topic), nullptr, topic, event, payload);
}

// The close payload is just the status code, big-endian in two bytes.
void PhxConnection::SendClose(uint16_t code) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xff);
  Frame(0x8, p);
}

// Only a shutdown, so Serve's recv returns 0 and Ended on the serving thread does the close; the
// fd number is not released here.
void PhxConnection::Drop() {
  std::lock_guard lk(write_mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void PhxConnection::Update(const std::function<void(PhxScript&)>& change) {
  std::lock_guard lk(mu_);
  change(script_);
}

std::optional<uint16_t> PhxConnection::ClientClose() {
  std::lock_guard lk(mu_);
  return client_close_;
}

std::optional<PhxClock::time_point> PhxConnection::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return closed_at_.has_value(); });
  return closed_at_;
}

// The shutdown makes Serve's blocking recv return, so the server's join of this connection's
// thread can finish.
void PhxConnection::Finish() {
  {
    std::lock_guard lk(mu_);
    finishing_ = true;
  }
  Drop();
}

// Waiters see closed_at_ before the fd goes; the close happens under write_mu_, and Write and Drop
// check fd_ under that lock, so afterwards they find -1.
void PhxConnection::Ended() {
  {
    std::lock_guard lk(mu_);
    closed_at_ = PhxClock::now();
    cv_.notify_all();
  }
  std::lock_guard lk(write_mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A reply repeats the frame's join_ref, ref and topic so the client can match it to its push.
void PhxConnection::Reply(const PhxFrame& f, PhxReply how, const PhxJson& response) {
  if (how == PhxReply::kNone) return;
  Send(f.join_ref, f.ref, f.topic, "phx_reply",
       {{"status", how == PhxReply::kOk ? "ok" : "error"}, {"response", response}});
}

// The script is copied under mu_ so one frame is answered from one consistent script even while
// Update runs; the join ref is stored before replying, so a Push issued after the join reply
// already uses it.
void PhxConnection::Handle(const PhxFrame& f) {
  if (!f.decoded) return;
  PhxScript s;
  {
    std::lock_guard lk(mu_);
    if (f.event == "phx_join") join_refs_[f.topic] = f.join_ref;
    s = script_;
  }
  if (f.topic == "phoenix" && f.event == "heartbeat") {
    if (s.heartbeats) Reply(f, PhxReply::kOk, PhxJson::object());
  } else if (f.event == "phx_join") {
    if (s.join_frame)
      SendText(*s.join_frame);
    else
      Reply(f, s.join, s.join_response);
  } else if (f.event == "phx_leave") {
    Reply(f, PhxReply::kOk, PhxJson::object());
  } else {
    auto it = s.pushes.find(f.event);
    if (it == s.pushes.end())
      Reply(f, PhxReply::kOk, PhxJson::object());
    else
      Reply(f, it->second.first, it->second.second);
  }
}

// fill blocks until buf holds at least n bytes and returns false on end of stream or a read error.
void PhxConnection::Serve() {
  std::string buf;
  char tmp[16384];
  auto fill = [&](std::size_t n) {
    while (buf.size() < n) {
      ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(got));
    }
    return true;
  };

  // The opening request.
  http::request_parser<http::empty_body> parser;
  // Reads one more byte's worth at a time and feeds the parser; whatever it has not consumed stays
  // in buf for the frame loop below.
  for (;;) {
    if (!fill(buf.size() + 1)) return Ended();
    boost::beast::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
    buf.erase(0, used);
    if (ec == http::error::need_more) continue;
    if (ec) return Ended();
    if (parser.is_header_done()) break;
  }
  const auto& req = parser.get();
  PhxRequest r;
  r.at = PhxClock::now();
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req)
    r.headers[base::Lower(std::string(field.name_string()))] = std::string(field.value());
  PhxScript s;
  {
    std::lock_guard lk(mu_);
    request_ = r;
    s = script_;
    cv_.notify_all();
  }
  // After the refusal the socket is half-shut, then drained until the client closes, so Ended
  // records when the TCP connection really went.
  if (s.upgrade == PhxScript::Upgrade::kRefuse) {
    auto status = static_cast<http::status>(s.refuse_status);
    Write("HTTP/1.1 " + std::to_string(s.refuse_status) + " " + std::string(http::obsolete_reason(status)) +
          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    Drop();
    while (fill(buf.size() + 1)) buf.clear();
    return Ended();
  }
  // Nothing is written; reading continues until the client closes or Drop or Finish shuts the
  // socket.
  if (s.upgrade == PhxScript::Upgrade::kStall) {
    while (fill(buf.size() + 1)) buf.clear();
    return Ended();
  }
  // upgraded_ is set only after the 101 answer is written, so Upgraded being true means the client
  // could already have it.
  Write(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Accept: " +
      AcceptKey(r.headers["sec-websocket-key"]) + "\r\n\r\n");
  {
    std::lock_guard lk(mu_);
    upgraded_ = true;
  }

  // Frames: client frames are masked and may be fragmented.
  std::string message;
  uint8_t message_op = 0;
  for (;;) {
    if (!fill(2)) break;
    uint8_t b0 = uint8_t(buf[0]), b1 = uint8_t(buf[1]);
    bool fin = b0 & 0x80;
    uint8_t op = b0 & 0x0f;
    bool masked = b1 & 0x80;
    uint64_t len = b1 & 0x7f;
    std::size_t pos = 2;
    // Length 126 means a 16-bit extended length follows, 127 a 64-bit one; pos tracks where the
    // mask key and then the payload start.
    if (len == 126) {
      if (!fill(4)) break;
      len = (uint64_t(uint8_t(buf[2])) << 8) | uint8_t(buf[3]);
      pos = 4;
    } else if (len == 127) {
      if (!fill(10)) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(buf[2 + i]);
      pos = 10;
    }
    uint8_t mask[4] = {0, 0, 0, 0};
    if (masked) {
      if (!fill(pos + 4)) break;
      std::memcpy(mask, buf.data() + pos, 4);
      pos += 4;
    }
    // A declared length above 64 MiB ends the connection instead of being buffered.
    if (len > (64u << 20) || !fill(pos + len)) break;
    std::string payload = buf.substr(pos, len);
    buf.erase(0, pos + len);
    // Unmasked frames keep the all-zero mask, so the XOR leaves their payload as it is.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);

    // A close without a status code is recorded as 1005; the echo maps that to 1000 because 1005
    // is not sent on the wire. The write side is then half-closed and the loop keeps reading until
    // the client closes TCP.
    if (op == 0x8) {
      uint16_t code = payload.size() >= 2 ? uint16_t((uint8_t(payload[0]) << 8) | uint8_t(payload[1])) : 1005;
      bool ignore;
      {
        std::lock_guard lk(mu_);
        client_close_ = code;
        ignore = script_.ignore_close;
        cv_.notify_all();
      }
      if (!ignore) {
        SendClose(code == 1005 ? 1000 : code);
        std::lock_guard lk(write_mu_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
      }
      continue;
    }
    // A ping is answered by a pong with the same payload; pongs are dropped.
    if (op == 0x9) {
      Frame(0xA, payload);
      continue;
    }
    if (op == 0xA) continue;
    // A data opcode starts a new message and a continuation (0) appends to it; control frames are
    // handled above, so they can arrive between fragments without disturbing the message.
    if (op != 0) {
      message_op = op;
      message.clear();
    }
    message += payload;
    if (!fin) continue;
    // The frame is recorded and waiters woken before Handle sends any reply.
    PhxFrame f = MakeFrame(message_op == 0x1, std::move(message));
    message.clear();
    {
      std::lock_guard lk(mu_);
      frames_.emplace_back(f, false);
      cv_.notify_all();
    }
    Handle(f);
  }
  Ended();
}

// ---- PhxServer

PhxServer::PhxServer() {
  // Port 0 lets the kernel pick a free port, read back with getsockname; the eventfd exists only
  // to wake the accept loop's poll from the destructor.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error(std::string("bind/listen failed: ") + std::strerror(errno));
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The acceptor is stopped first so conns_ and threads_ stop growing; then stopping_ and socket
// shutdowns unblock Sniff, ServeHttp and Serve, and only then are the threads joined. Tests'
// shared pointers keep PhxConnection records alive afterwards.
PhxServer::~PhxServer() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  acceptor_.join();
  std::vector<std::shared_ptr<PhxConnection>> conns;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    conns = conns_;
    for (int fd : http_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& c : conns) c->Finish();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string PhxServer::Address(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void PhxServer::SetScript(const PhxScript& script) {
  std::lock_guard lk(mu_);
  script_ = script;
}

void PhxServer::SetScriptFor(int index, const PhxScript& script) {
  std::lock_guard lk(mu_);
  scripts_for_[index] = script;
}

// Returns nullptr when fewer than index + 1 connections arrived before the deadline.
std::shared_ptr<PhxConnection> PhxServer::WaitConnection(int index, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return static_cast<int>(conns_.size()) > index; });
  return static_cast<int>(conns_.size()) > index ? conns_[static_cast<std::size_t>(index)] : nullptr;
}

int PhxServer::ConnectionCount() {
  std::lock_guard lk(mu_);
  return static_cast<int>(conns_.size());
}

std::vector<PhxClock::time_point> PhxServer::AcceptTimes() {
  std::lock_guard lk(mu_);
  std::vector<PhxClock::time_point> out;
  for (const auto& c : conns_) out.push_back(c->accepted_at());
  return out;
}

// An event on the wake fd ends the loop; a failed accept is simply retried. The script is copied
// at accept time, a per-index one before the default, so a later SetScript affects only later
// connections.
void PhxServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    // With a handler the socket is not counted yet; only Sniff's upgrade branch adds it to conns_,
    // which is why indices then count WebSocket requests only.
    if (http_) {
      http_fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Sniff(fd); });
      continue;
    }
    int index = static_cast<int>(conns_.size());
    auto it = scripts_for_.find(index);
    auto conn = std::make_shared<PhxConnection>(index, fd, it == scripts_for_.end() ? script_ : it->second);
    conns_.push_back(conn);
    threads_.emplace_back([conn] { conn->Serve(); });
    cv_.notify_all();
  }
}

void PhxServer::SetHttpHandler(PhxHttpHandler handler) {
  std::lock_guard lk(mu_);
  http_ = std::move(handler);
}

// forget edits http_fds_, so it must run with mu_ held.
void PhxServer::Sniff(int fd) {
  auto forget = [&] { std::erase(http_fds_, fd); };
  bool upgrade = false, complete = false;
  // Peeked, not read, so that a channel connection parses its request as usual. Bounded to about 20 s.
  for (int i = 0; i < 10000; ++i) {
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    // The loop ends on peer close or a hard error; EAGAIN means nothing arrived yet and the loop
    // sleeps 2 ms.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n > 0) {
      std::string head(buf, static_cast<std::size_t>(n));
      std::size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string lower = base::Lower(head.substr(0, end));
        std::size_t at = lower.find("\r\nupgrade:");
        // The header counts as an upgrade when "websocket" appears on the Upgrade line before its
        // end: "Upgrade: websocket" matches, "Upgrade: h2c" does not.
        upgrade = at != std::string::npos && lower.find("websocket", at) < lower.find("\r\n", at + 2);
        complete = true;
        break;
      }
      // A full 16 KiB peek without the end of the head gives up, leaving complete false so the
      // socket is closed.
      if (static_cast<std::size_t>(n) == sizeof buf) break;
    }
    {
      std::lock_guard lk(mu_);
      if (stopping_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  PhxHttpHandler handler;
  std::shared_ptr<PhxConnection> conn;
  {
    std::lock_guard lk(mu_);
    if (!complete || stopping_) {
      forget();
      ::close(fd);
      return;
    }
    if (!upgrade) {
      handler = http_;
    } else {
      forget();
      int index = static_cast<int>(conns_.size());
      auto it = scripts_for_.find(index);
      conn = std::make_shared<PhxConnection>(index, fd, it == scripts_for_.end() ? script_ : it->second);
      conns_.push_back(conn);
      cv_.notify_all();
    }
  }
  // The channel connection is served on this Sniff thread, which is already in threads_ and so
  // joined by the destructor.
  if (conn) return conn->Serve();
  ServeHttp(fd, handler);
  std::lock_guard lk(mu_);
  forget();
  ::close(fd);
}

// eager makes the parser take the body too, up to 64 MiB; end of stream or a parse error returns
// without any answer.
void PhxServer::ServeHttp(int fd, const PhxHttpHandler& handler) {
  std::string buf;
  char tmp[16384];
  http::request_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  parser.eager(true);
  while (!parser.is_done()) {
    ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    buf.append(tmp, static_cast<std::size_t>(got));
    for (;;) {
      boost::beast::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
      buf.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) return;
      if (parser.is_done() || used == 0) break;
    }
  }
  const auto& req = parser.get();
  PhxHttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req)
    r.headers[base::Lower(std::string(field.name_string()))] = std::string(field.value());
  r.body = req.body();
  // The handler runs on this request's thread and may block; the destructor's shutdown of the
  // socket does not interrupt it.
  PhxHttpAnswer a = handler(r);
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " +
                    std::string(http::obsolete_reason(static_cast<http::status>(a.status))) + "\r\n";
  for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 2000) > 0 && ::recv(fd, tmp, sizeof tmp, 0) > 0) {
  }
}

}  // namespace orvidel::testing
