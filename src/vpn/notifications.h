#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "state/state.h"

namespace orvidel::vpn {

// The state text of OpenVPN ("<time>,<state>,<description>,<tunnel IPv4>,<remote>,<remote port>,<local>,
// <local port>,<tunnel IPv6>") written into the tunnel record, in one Update so that a concurrent change of
// Running is never undone. Malformed texts are logged and change nothing.
void processStateMessage(const base::Logger& logger, state::State& st, std::string_view text);

// "<bytes in>,<bytes out>": both counts or neither.
void processByteCountMessage(const base::Logger& logger, state::State& st, std::string_view text);

// The management interface version that the banner announces: the last digit that follows the first
// "Version" on its line. Nothing when the banner has no such digit.
std::optional<std::string> managementVersion(std::string_view banner);

// The tunnel record with its field names, as the state-change log line shows it.
std::string FormatVPNState(const state::VPNState& v);

// A signed decimal 64-bit integer ("+5", "-5", "5"), nothing else.
struct DecimalResult {
  int64_t value = 0;
  base::Error err;
};
DecimalResult ParseDecimal(std::string_view s, int bits = 64);

}  // namespace orvidel::vpn
