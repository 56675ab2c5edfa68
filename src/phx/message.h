#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// The wire form of the control channel: every message is one text frame holding the JSON array
// [join_ref, ref, topic, event, payload] of the "2.0.0" serializer.
namespace orvidel::phx {

using Json = nlohmann::json;

// The serializer version the endpoint is dialled with.
inline constexpr std::string_view kProtocolVersion = "2.0.0";

struct Message {
  std::optional<uint64_t> join_ref;  // none: the message belongs to no join
  std::optional<uint64_t> ref;
  std::string topic;
  std::string event;
  Json payload;  // null when there is none
};

// The frame text. Refs are decimal texts; a missing ref is the empty text, never null, because servers
// tell "no join" from a join ref by that.
std::string EncodeMessage(const Message& m);

// Reads a frame text. Refs may be decimal texts (unsigned 64-bit), empty texts or null; anything else, or an
// array that is not exactly five elements long, is a failure.
base::Result<Message> DecodeMessage(std::string_view text);

// The plain "%v" form of a JSON value, as the log lines show it: texts raw, null as "<nil>", numbers in
// their shortest float form ("42", "1e+06"), arrays as "[a b c]" and objects as "map[k1:v1 k2:v2]" with
// sorted keys.
std::string FormatValue(const Json& v);

// The shortest float form of a number in "%v": the exponent form when the decimal exponent is below -4 or
// 6 and above (1e+06, 1.234567e+06, 1e-05), the plain form otherwise (123456, 0.0001).
std::string FormatNumber(double v);

// A copy of v in which every text under a key "token", at any depth, is replaced by mask(text). Channel
// messages carry agent tokens in join replies and refreshes; they must not reach the log in the clear.
Json MaskTokens(const Json& v, const std::function<std::string(const std::string&)>& mask);

}  // namespace orvidel::phx
