#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/dialer_fwd.h"

namespace orvidel::net {

// One message of a WebSocket connection.
struct WsMessage {
  bool binary = false;
  std::string data;
};

// A client WebSocket connection with blocking operations, meant for one reader task and one writer task.
// Close may be called from any task at any time and makes a blocked Read return a failure.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Blocks until a whole message arrives. A close frame from the peer, a dropped connection or Close give a
  // failure.
  virtual base::Result<WsMessage> Read() = 0;
  // Sends one text message.
  virtual base::Error WriteText(std::string_view text) = 0;
  // Sends a close frame and waits at most `wait` for the peer's; then drops the connection. Never blocks
  // longer than `wait` plus the time to hand the frame to the socket.
  virtual void Close(std::chrono::milliseconds wait) = 0;
};

struct WsOptions {
  // Limit for the TCP connection, the TLS handshake and the opening handshake together.
  std::chrono::milliseconds handshakeTimeout{10000};
  std::map<std::string, std::string> headers;  // extra request headers of the opening handshake
  // When the peer sends its close frame first, how long to wait for it to drop the TCP connection after
  // our answer before we drop it ourselves.
  std::chrono::milliseconds closeWait{3000};
  ProxyFunc proxy;  // empty: from the environment (HTTP_PROXY for ws, HTTPS_PROXY for wss, NO_PROXY)
};

// Dials a ws:// or wss:// address through the process's dialer (proxies from the environment, TLS with
// the system's trusted roots) and performs the opening handshake: no subprotocol, no extension.
base::Result<std::unique_ptr<WebSocket>> DialWebSocket(const std::string& url, const WsOptions& opts);

}  // namespace orvidel::net
