#pragma once

#include <cstddef>
#include <string_view>

#include "base/log.h"

namespace orvidel::vpn {

// Turns OpenVPN's output into program log lines, one "[VPN] " line per line of each chunk it is given.
class VPNLogger {
 public:
  explicit VPNLogger(const base::Logger& logger) : logger_(logger) {}
  // Logs the chunk and reports it all as taken, whatever was logged.
  std::size_t Write(std::string_view chunk) const;

 private:
  base::Logger logger_;
};

inline VPNLogger NewVPNLogger(const base::Logger& logger) {
  return VPNLogger(logger);
}

}  // namespace orvidel::vpn
