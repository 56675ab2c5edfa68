/*
 * Builds client WebSocket frames and drives a test's end of a WebSocket over a loopback socket.
 * Dial sends the opening request and reads the answer's head, keeping any bytes after the blank
 * line in buf_. Read parses server frames out of buf_ and receives more only when no whole frame
 * is buffered; it sets closed_ once recv reports the end. WaitClosed is built on Read, while
 * WaitShutdown only polls the descriptor and consumes nothing.
 */
#include "support/ws_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "support/net_peers.h"

namespace orvidel::testing {

std::string WsClientFrame(uint8_t op, std::string_view payload, bool fin, bool mask, uint8_t rsv) {
  std::string f;
  // First byte: FIN in bit 7, the low three bits of rsv in bits 4-6, the opcode in the low nibble;
  // a final text frame gives 0x81.
  f += static_cast<char>((fin ? 0x80 : 0) | ((rsv & 7) << 4) | (op & 0x0F));
  const uint8_t m = mask ? 0x80 : 0;
  const uint64_t n = payload.size();
  // Up to 125 bytes the length fits in the second byte. Up to 65535 it is 126 plus two big-endian
  // bytes, so 300 gives 126, 0x01, 0x2C. Anything larger is 127 plus eight bytes.
  if (n <= 125) {
    f += static_cast<char>(m | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((n >> s) & 0xFF);
  }
  const char key[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
  if (mask) f.append(key, 4);
  // Each payload byte is XORed with key[i % 4]; i & 3 is that remainder.
  for (std::size_t i = 0; i < payload.size(); ++i)
    f += mask ? static_cast<char>(payload[i] ^ key[i & 3]) : payload[i];
  return f;
}

WsPeer::~WsPeer() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<WsPeer> WsPeer::Dial(int port, const std::string& path, const std::string& extraHeaders,
                                     std::string* head, int rcvbuf) {
  int fd = DialLoopback(port, rcvbuf);
  if (fd < 0) return nullptr;
  auto peer = std::make_unique<WsPeer>(fd);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: " +
                    kKey + "\r\n" + extraHeaders + "\r\n";
  peer->Send(req);
  // The head, byte by byte up to the blank line; what follows stays for Read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polling in 20 ms steps rechecks the ten-second deadline even when nothing arrives; a closed
    // or failing recv ends the loop early.
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t end = got.find("\r\n\r\n");
  // Without a blank line, the partial head is still handed back and the peer returned, so the test
  // can inspect what arrived.
  if (end == std::string::npos) {
    if (head) *head = got;
    return peer;
  }
  if (head) *head = got.substr(0, end + 4);
  // Bytes after the head may already be the first frames; keeping them lets Read parse them.
  peer->buf_ = got.substr(end + 4);
  return peer;
}

bool WsPeer::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<WsFrame> WsPeer::Read(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (buf_.size() >= 2) {
      auto b = [&](std::size_t i) { return static_cast<uint8_t>(buf_[i]); };
      if (b(1) & 0x80) return std::nullopt;  // servers never mask
      uint64_t len = b(1) & 0x7F;
      std::size_t headLen = 2;
      // If the extended length bytes have not all arrived, headLen stays 2 while len is 126 or
      // 127, and the check below then waits for more data.
      if (len == 126 && buf_.size() >= 4) {
        len = (uint64_t{b(2)} << 8) | b(3);
        headLen = 4;
      } else if (len == 127 && buf_.size() >= 10) {
        len = 0;
        for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
        headLen = 10;
      }
      if (!(len >= 126 && headLen == 2) && buf_.size() >= headLen + len) {
        WsFrame f;
        f.fin = b(0) & 0x80;
        f.op = b(0) & 0x0F;
        f.payload = buf_.substr(headLen, static_cast<std::size_t>(len));
        buf_.erase(0, headLen + static_cast<std::size_t>(len));
        return f;
      }
    }
    // This is checked only after the buffer was tried, so whole frames that arrived before the end
    // are still returned one by one.
    if (closed_) return std::nullopt;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // Each wait is at most 50 ms and never beyond the deadline; a poll time-out just loops back to
    // recheck it.
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50))) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      continue;
    }
    buf_.append(buf, static_cast<std::size_t>(n));
  }
}

bool WsPeer::WaitClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!closed_ && std::chrono::steady_clock::now() < deadline) {
    if (!Read(std::chrono::milliseconds(50))) {
      // A masked frame at the front of the buffer makes Read return nothing without consuming it,
      // so give up at once instead of spinning until the limit.
      if (!closed_ && buf_.size() >= 2 && (static_cast<uint8_t>(buf_[1]) & 0x80)) return false;
    }
  }
  return closed_;
}

bool WsPeer::WaitShutdown(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLRDHUP, 0};
  // Only POLLRDHUP is asked for, so pending data does not end the wait; POLLHUP also counts
  // because it is reported whether asked for or not.
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && (p.revents & (POLLRDHUP | POLLHUP));
}

}  // namespace orvidel::testing
