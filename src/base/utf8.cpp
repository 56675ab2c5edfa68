/*
 * Decodes, encodes, checks and repairs UTF-8 one code point at a time. DecodeRune drives
 * ValidUTF8, ToValidUTF8 and RuneCount, which step by its width and take kRuneError with width 1
 * as one bad byte; a well-formed U+FFFD has width 3, so it is never mistaken for one.
 * ReplaceInvalidUTF8 reads bytes itself so that several bytes can turn into one U+FFFD.
 */
#include "base/utf8.h"

namespace orvidel::base {

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 are not accepted as leads, since they could only start overlong two-byte forms.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, r = c0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence consumes only its lead byte, so decoding resumes at the next byte.
  if (s.size() < need + 1) return {kRuneError, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char c = b(i);
    if ((c & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (c & 0x3F);
  }
  // min rules out overlong forms: E0 80 80 builds r = 0, below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    Rune d = DecodeRune(s);
    if (d.r == kRuneError && d.width == 1) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune d = DecodeRune(s);
    // Each bad byte gets its own U+FFFD: "\xE2\x82A" gives two U+FFFD and "A", where
    // ReplaceInvalidUTF8 gives one.
    if (d.r == kRuneError && d.width == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c0 = at(i);
    if (c0 < 0x80) {
      out += static_cast<char>(c0);
      ++i;
      continue;
    }
    // How many continuation bytes the lead byte asks for, and the range of the first one (which rules out
    // overlong forms, surrogates and code points above U+10FFFF).
    std::size_t need = 0;
    // Only the first continuation byte has a narrowed range; for example, E0 needs A0..BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
      need = 1;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
      need = 2;
      if (c0 == 0xE0) lo = 0xA0;
      if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
      need = 3;
      if (c0 == 0xF0) lo = 0x90;
      if (c0 == 0xF4) hi = 0x8F;
    }
    std::size_t n = 1;
    while (n <= need && i + n < s.size()) {
      unsigned char c = at(i + n);
      if (c < lo || c > hi) break;
      lo = 0x80, hi = 0xBF;
      ++n;
    }
    // A stray byte (need 0), or a lead whose continuations stopped early, becomes one U+FFFD for
    // all n bytes read: F0 90 41 gives U+FFFD, then "A".
    if (need > 0 && n == need + 1) {
      out.append(s.substr(i, n));
    } else {
      AppendRune(out, kRuneError);
    }
    i += n;
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    // A text that is not empty always decodes with width at least 1, so the loop ends.
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

}  // namespace orvidel::base
