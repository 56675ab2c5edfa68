#include "util/obfuscation.h"

#include "base/utf8.h"

namespace orvidel::util {

namespace {
// The third part of a token is long enough to be a real signature; shorter ones are shown fully masked.
constexpr std::size_t kMinSignatureChars = 32;
constexpr std::size_t kShownSignatureBytes = 6;
}  // namespace

std::string ObfuscatePhoenixToken(std::string_view token) {
  if (token.empty()) return "";
  // Matched by hand instead of with a regular expression: this runs on every logged channel message. The
  // parts may hold anything but a dot (line breaks and invalid bytes included); the length of the third
  // part counts code points, an invalid byte counting as one.
  std::size_t d1 = token.find('.');
  if (d1 == std::string_view::npos) return "*****";
  std::size_t d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return "*****";
  std::string_view first = token.substr(0, d1);
  std::string_view second = token.substr(d1 + 1, d2 - d1 - 1);
  std::string_view third = token.substr(d2 + 1);
  if (first.empty() || second.empty() || base::RuneCount(third) < kMinSignatureChars) return "*****";
  std::string out;
  out.reserve(first.size() + second.size() + kShownSignatureBytes + 5);
  out.append(first).append(".").append(second).append(".").append(third.substr(0, kShownSignatureBytes));
  out += "...";
  return out;
}

std::string ObfuscateSecCode(std::string_view code) {
  if (code.empty()) return "";
  if (code.size() < 6) return "******";
  std::string out(1, code[0]);
  out += "*****";
  return out;
}

}  // namespace orvidel::util
