#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvidel::phx {

// The WebSocket address of a channel endpoint: "/websocket" appended to the path, http(s) mapped to ws(s),
// and the query re-encoded with `vsn` added and the keys in ascending order. An address without a scheme
// becomes wss on port 443 and ws otherwise; any other scheme is refused. A fragment never reaches the wire.
base::Result<std::string> WebSocketURL(std::string_view address);

// The delay before the next dial after `attempt` failed dials: 100 ms, 1 s, 5 s, 10 s, 30 s, then 60 s
// (also for 0 and below).
std::chrono::milliseconds SocketReconnectAfter(int64_t attempt);

// The delay of the `tries`-th scheduled rejoin of a channel: 1 s, 2 s, 5 s, then 10 s for ever.
std::chrono::milliseconds RejoinAfter(int64_t tries);

}  // namespace orvidel::phx
