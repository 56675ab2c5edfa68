#include "vpn/vpn_logger.h"

#include <string>

#include "base/text.h"

namespace orvidel::vpn {

std::size_t VPNLogger::Write(std::string_view chunk) const {
  // Only the chunk's ends are trimmed: a carriage return before an inner line break stays.
  std::string_view rest = base::TrimSpace(chunk);
  while (true) {
    std::size_t nl = rest.find('\n');
    logger_.Print("[VPN] " + std::string(rest.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return chunk.size();
}

}  // namespace orvidel::vpn
