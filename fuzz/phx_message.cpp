// links: phx
//
// The channel's frame decoder on arbitrary text: it must never end the process, a frame it accepts must
// come back the same through the encoder (and the encoder's text is a fixed point), its payload is never
// nested deeper than the decoder allows, and the log forms of the payload hold: every number's plain form
// reads back as the same number, masking with the identity changes nothing, and after masking no text under
// a key "token" is left in the clear.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "phx/message.h"

using namespace orvidel::phx;

namespace {

constexpr std::string_view kMasked = "<masked>";

// The frame is one array around the payload, and the decoder refuses a frame nested more than 100 deep.
int Depth(const Json& v) {
  int deepest = 0;
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) {
      const int d = Depth(e);
      if (d > deepest) deepest = d;
    }
    return deepest + 1;
  }
  return 0;
}

void CheckNumbers(const Json& v) {
  if (v.is_number()) {
    const double d = v.get<double>();
    const std::string shown = FormatNumber(d);
    char* end = nullptr;
    const double back = std::strtod(shown.c_str(), &end);
    if (end != shown.c_str() + shown.size() || back != d) std::abort();
    return;
  }
  if (v.is_array() || v.is_object())
    for (const auto& e : v) CheckNumbers(e);
}

// No text under "token" is left but the mask's own output.
void CheckMasked(const Json& v) {
  if (v.is_object()) {
    for (const auto& [k, val] : v.items()) {
      if (k == "token" && val.is_string() && val.get_ref<const std::string&>() != kMasked) std::abort();
      CheckMasked(val);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) CheckMasked(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = DecodeMessage(text);
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) std::abort();
    return 0;
  }
  const Message& m = *decoded;
  if (Depth(m.payload) > 99) std::abort();

  const std::string encoded = EncodeMessage(m);
  auto again = DecodeMessage(encoded);
  if (!again.ok()) std::abort();
  if (again->join_ref != m.join_ref || again->ref != m.ref || again->topic != m.topic ||
      again->event != m.event || again->payload != m.payload)
    std::abort();
  if (EncodeMessage(*again) != encoded) std::abort();

  CheckNumbers(m.payload);
  (void)FormatValue(m.payload);
  if (MaskTokens(m.payload, [](const std::string& t) { return t; }) != m.payload) std::abort();
  CheckMasked(MaskTokens(m.payload, [](const std::string&) { return std::string(kMasked); }));
  return 0;
}
