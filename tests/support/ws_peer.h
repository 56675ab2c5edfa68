#pragma once

// The browser's end of a WebSocket, for tests of the console's live log: raw frames over a connected
// descriptor, so a test can send what a browser sends and what no browser would (unmasked frames, bad close
// codes, messages over the limit), and read the server's frames one by one. Loopback only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvidel::testing {

struct WsFrame {
  bool fin = true;
  uint8_t op = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
};

// The bytes of one client frame, masked with a fixed key unless told otherwise. rsv goes into bits 4-6.
std::string WsClientFrame(uint8_t op, std::string_view payload, bool fin = true, bool mask = true,
                          uint8_t rsv = 0);

class WsPeer {
 public:
  // Takes the connected descriptor over; it is closed with the peer.
  explicit WsPeer(int fd) : fd_(fd) {}
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  // Connects to 127.0.0.1:port and sends a WebSocket opening request for the path with Host
  // 127.0.0.1:port, the extra header lines (each ending "\r\n") and a fixed key; the answer's head (up to
  // the blank line) goes to head. Null when nothing could connect.
  static std::unique_ptr<WsPeer> Dial(int port, const std::string& path, const std::string& extraHeaders,
                                      std::string* head, int rcvbuf = 0);
  // The fixed key of Dial and the accept value the server must answer with.
  static constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
  static constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

  bool Send(std::string_view bytes);
  bool SendFrame(uint8_t op, std::string_view payload) { return Send(WsClientFrame(op, payload)); }
  // The next server frame within the limit; nothing after a time-out, an end of the connection or bytes
  // that are no server frame.
  std::optional<WsFrame> Read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads frames until the server ends the connection; false when the limit passes first.
  bool WaitClosed(std::chrono::milliseconds limit);
  // Waits, without reading, until the server has shut the connection down (POLLRDHUP); false when the
  // limit passes first. Over TCP the shutdown shows only once its FIN has arrived behind the data.
  bool WaitShutdown(std::chrono::milliseconds limit);
  bool closed() const { return closed_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace orvidel::testing
