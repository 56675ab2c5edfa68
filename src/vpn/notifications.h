#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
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

// A signed decimal integer of `bits` (64 or 32) bits ("+5", "-5", "5"), nothing else, as base::ParseDecimal
// reads it; failures read "parsing \"<s>\": invalid syntax" or "parsing \"<s>\": value out of range".
base::Result<int64_t> ParseDecimal(std::string_view s, int bits = 64);

}  // namespace orvidel::vpn
