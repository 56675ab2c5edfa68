#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"

namespace orvidel::base {

namespace {

// Printable in the sense of the quoting rule: letters, marks, numbers, punctuation, symbols and the ASCII
// blank. Above ASCII we treat every code point as printable except the control, format, separator,
// private-use and non-character ranges; unassigned code points count as printable.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0) return false;  // C1 controls and the no-break space
  if (r == 0xAD) return false;  // soft hyphen
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x890 || r == 0x891 || r == 0x8E2) return false;
  if (r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters at the end of every plane
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r == 0x110BD || r == 0x110CD) return false;
  if (r >= 0x13430 && r <= 0x1343F) return false;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;  // tags and variation selectors supplement region
  if (r >= 0xF0000) return false;                  // supplementary private use
  return true;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

// The control characters that have an escape of their own letter, in the quoted form and in log values
// alike.
struct LetterEscape {
  char32_t r;
  const char* text;
};
constexpr LetterEscape kLetterEscapes[] = {
    {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"},
};

// The escape of r by its letter (\n for a line feed); nothing for a character without one.
const char* LetterEscapeOf(char32_t r) {
  for (const LetterEscape& e : kLetterEscapes) {
    if (e.r == r) return e.text;
  }
  return nullptr;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    Rune d = DecodeRune(s);
    std::string_view raw = s.substr(0, d.width);
    s.remove_prefix(d.width);
    if (d.width == 1 && d.r == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    char32_t r = d.r;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out.append(raw);
      continue;
    }
    if (const char* letter = LetterEscapeOf(r)) {
      out += letter;
    } else if (r < ' ' || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

namespace {
// The fraction of v/10^prec as ".ddd" without trailing zeros, or nothing when the fraction is zero; leaves
// v/10^prec in v.
std::string FracPart(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    if (u < 1000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3, unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6, unit = "ms";
    }
    std::string frac = FracPart(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = FracPart(u, 9);
    std::string secs = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      std::string mins = std::to_string(u % 60) + "m";
      u /= 60;
      if (u > 0) {
        out = std::to_string(u) + "h" + mins + secs;
      } else {
        out = mins + secs;
      }
    } else {
      out = secs;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

// A decimal d1.d2d3...dn × 10^exp, by its digits (no leading zero) and its exponent.
struct Decimal {
  std::string digits;
  int exp = 0;
};

bool ReadsBackAs(const Decimal& d, double v) {
  std::string text = d.digits.substr(0, 1) + "." + d.digits.substr(1) + "e" + std::to_string(d.exp);
  return std::strtod(text.c_str(), nullptr) == v;
}

// The decimal of the given number of digits nearest to v (> 0, finite): C's own correct rounding.
Decimal Nearest(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);
  Decimal d;
  const char* e = std::strchr(buf, 'e');
  for (const char* c = buf; c != e; ++c) {
    if (*c >= '0' && *c <= '9') d.digits += *c;
  }
  d.exp = std::atoi(e + 1);
  return d;
}

// The next decimal of the same number of digits above d.
Decimal NextUp(Decimal d) {
  std::size_t i = d.digits.size();
  while (i > 0 && d.digits[i - 1] == '9') d.digits[--i] = '0';
  if (i > 0) {
    ++d.digits[i - 1];
  } else {
    d.digits[0] = '1';
    ++d.exp;
  }
  return d;
}

// The shortest decimal that reads back as v (> 0, finite), and of those the nearest to v: the form that
// std::to_chars gives without a precision, made with printf and strtod (the Ryu tables behind to_chars are
// 0.1 MB of the static executable). The nearest decimal of a length reads back unless the values that read
// back as v reach further up than down (v a power of two) and it lies below v; then the next one above may
// still read back, and is the nearest of that length that does.
Decimal Shortest(double v) {
  for (int digits = 1; digits < 17; ++digits) {
    Decimal d = Nearest(v, digits);
    if (ReadsBackAs(d, v)) return d;
    Decimal up = NextUp(d);
    if (ReadsBackAs(up, v)) return up;
  }
  return Nearest(v, 17);  // seventeen digits always read back
}

}  // namespace

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const bool neg = v < 0;
  Decimal shortest = Shortest(std::fabs(v));
  std::string digits = shortest.digits;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exp = shortest.exp;
  std::string out;
  if (exp < -4 || exp >= 6) {  // the shortest form switches to an exponent from 1e6 on
    out = digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." +
          digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return neg ? "-" + out : out;
}

namespace {
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned parse with base detection; the range error is reported as soon as the value overflows.
IntError ParseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return IntError::kSyntax;
  std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  const uint64_t maxv = ~uint64_t(0);
  const uint64_t cutoff = maxv / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    char lc = Lower(c);
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lc >= 'a' && lc <= 'z') {
      d = static_cast<unsigned>(lc - 'a' + 10);
    } else {
      return IntError::kSyntax;
    }
    if (d >= base) return IntError::kSyntax;
    if (n >= cutoff) return IntError::kRange;
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return IntError::kRange;
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return IntError::kSyntax;
  out = n;
  return IntError::kNone;
}
}  // namespace

ParsedInt ParseInt(std::string_view s) {
  if (s.empty()) return {0, IntError::kSyntax};
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  IntError e = ParseUnsigned(s, un);
  if (e != IntError::kNone) return {0, e};
  const uint64_t cutoff = uint64_t(1) << 63;
  if (!neg && un >= cutoff) return {0, IntError::kRange};
  if (neg && un > cutoff) return {0, IntError::kRange};
  int64_t v = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return {v, IntError::kNone};
}

ParsedInt ParseDecimal(std::string_view s, int bits) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, IntError::kSyntax};
  const int64_t limit = bits == 32 ? INT32_MAX : INT64_MAX;
  // Accumulated negatively, so that the most negative value fits; after an overflow the rest is only
  // checked for digits.
  const int64_t lowest = -limit - 1;
  int64_t v = 0;
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '9') return {0, IntError::kSyntax};
    const int d = c - '0';
    if (range) continue;
    if (v < (lowest + d) / 10) {
      range = true;
    } else {
      v = v * 10 - d;
    }
  }
  if (range || (!neg && v == lowest)) return {0, IntError::kRange};
  return {neg ? v : -v, IntError::kNone};
}

std::string IntErrorText(IntError e) {
  switch (e) {
    case IntError::kNone:
      return "";
    case IntError::kSyntax:
      return "parse error";
    case IntError::kRange:
      return "value out of range";
  }
  return "";
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  out += Join(items, " ");
  out += ']';
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {
// A decoded rune that is white space; an invalid byte (decoded as the replacement character, width 1) is
// not.
bool SpaceRune(const Rune& r) {
  return r.width > 0 && !(r.r == kRuneError && r.width == 1) && IsSpace(r.r);
}
}  // namespace

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!SpaceRune(r)) break;
    s.remove_prefix(r.width);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (!s.empty()) {
    // The last rune starts at the last byte that is no continuation byte, at most four bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    Rune r = DecodeRune(s.substr(start));
    if (start + r.width != s.size() || !SpaceRune(r)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

std::string RedactURL(std::string_view url) {
  // Work on the text rather than a parsed form: an address that a strict parser refuses must not leak its
  // password through the error path either.
  std::size_t start = url.find("//");
  if (start == std::string_view::npos) return std::string(url);
  start += 2;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

namespace {

// The escaped form of one code point that could break a line (a control character or a line separator),
// or of a byte that is no valid UTF-8 when those are escaped too; nothing for anything else.
bool AppendEscape(std::string& out, Rune r, std::string_view raw, bool invalidBytes) {
  if (r.r == kRuneError && r.width == 1) {
    if (!invalidBytes) return false;
    out += "\\x";
    AppendHex(out, static_cast<unsigned char>(raw[0]), 2);
    return true;
  }
  if (r.r >= 0x20 && r.r != 0x7F && !(r.r >= 0x80 && r.r < 0xA0) && r.r != 0x2028 && r.r != 0x2029)
    return false;
  if (const char* letter = LetterEscapeOf(r.r)) {
    out += letter;
  } else if (r.r < 0x80) {
    out += "\\x";
    AppendHex(out, r.r, 2);
  } else {
    out += "\\u";
    AppendHex(out, r.r, 4);
  }
  return true;
}

}  // namespace

std::string CutMark(std::size_t whole) {
  return "... (" + std::to_string(whole) + " bytes)";
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    const std::string_view raw = s.substr(0, r.width);
    s.remove_prefix(r.width);
    if (!AppendEscape(out, r, raw, false)) out += raw;
  }
  return out;
}

std::string Cut(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t w = DecodeRune(s.substr(end)).width;
    if (end + w > limit) break;
    end += w;
  }
  return std::string(s.substr(0, end)) + CutMark(s.size());
}

std::string LogFailure(const Error& e) {
  return LogValue(e.message(), kLogLineLimit);
}

std::string LogValue(std::string_view s, std::size_t limit) {
  const std::size_t whole = s.size();
  std::string out;
  out.reserve(std::min(whole, limit));
  std::string piece;
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    const std::string_view raw = s.substr(0, r.width);
    piece.clear();
    if (!AppendEscape(piece, r, raw, true)) piece = raw;
    if (out.size() + piece.size() > limit) return out + CutMark(whole);
    out += piece;
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace orvidel::base
