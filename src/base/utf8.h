#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvidel::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one code point at the start of s. An invalid or truncated sequence decodes as kRuneError with
// width 1; an empty text gives width 0.
struct Rune {
  char32_t r;
  std::size_t width;
};
Rune DecodeRune(std::string_view s);

// Appends the UTF-8 form of r.
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);

// The text with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// The text as a browser's UTF-8 decoder reads it: each maximal subpart of an ill-formed sequence (a lead
// byte with the continuation bytes that still fit it, or a stray byte) becomes one U+FFFD, so "\xE2\x82A"
// gives U+FFFD and "A", while "\xFF\xFE" gives two U+FFFD. Valid text comes back unchanged.
std::string ReplaceInvalidUTF8(std::string_view s);

// The number of code points, an invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

}  // namespace orvidel::base
