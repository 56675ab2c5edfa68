#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "net/proxy.h"

namespace orvidel::net {

// Decides the proxy for a target (scheme, host, port); nothing means a direct connection. The default of
// both clients reads the environment (ProxyResolver) at every connection.
using ProxyFunc = std::function<base::Result<std::optional<Proxy>>(std::string_view scheme,
                                                                   std::string_view host, uint16_t port)>;

// Always the given proxy, also for loopback targets (which the environment never proxies).
ProxyFunc FixedProxy(Proxy proxy);

}  // namespace orvidel::net
