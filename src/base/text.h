#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

// The text forms that every log line, message and page shares. They follow one family of conventions: a
// quoted text escapes like Go's strconv.Quote, a span prints as "1m0s" or "1.5ms", an integer typed by a
// user may carry a base prefix and underscores, an absent value is "<nil>" and a list is "[a b c]".
namespace orvidel::base {

// The text in double quotes with special characters escaped ("%q").
std::string Quote(std::string_view s);

// The address with the password of its user information replaced by "xxxxx" (user:xxxxx@host), so that
// an address can be logged or shown without its secret. Text that is no URL is handled the same way as
// far as it looks like one; anything without user information comes back unchanged.
std::string RedactURL(std::string_view url);

// The text with its control characters and line separators escaped as Quote escapes them (\n, \t, \x01,
// \u0085, \u2028), and nothing else changed, so that a value written into a log line can neither break the
// line nor forge another.
std::string EscapeControls(std::string_view s);

// The most of an outside text (a peer's message, a name it sent, the body of an answer) that one log line
// or one failure message carries.
inline constexpr std::size_t kOutsideTextLimit = 1024;
// The most that a failure message or a peer's message takes of one log line: a failure that quotes an
// outside text carries at most kOutsideTextLimit of it, which its escaped form may make longer.
inline constexpr std::size_t kLogLineLimit = 4096;

// The text cut to at most `limit` bytes, never inside a UTF-8 sequence, with "... (N bytes)" after a cut
// (N the whole text's length); a text within the limit comes back unchanged.
std::string Cut(std::string_view s, std::size_t limit = kOutsideTextLimit);
// The mark after a cut text that had `whole` bytes: "... (N bytes)".
std::string CutMark(std::size_t whole);

// An outside text as it goes into a log line: escaped as EscapeControls escapes it, and bytes that are no
// valid UTF-8 as \xff, so that it can neither break the line, forge another, nor carry a raw byte into
// the log; then cut as Cut cuts it, the limit counting the escaped form.
std::string LogValue(std::string_view s, std::size_t limit = kOutsideTextLimit);
// A failure's message as it goes into a log line: LogValue with kLogLineLimit.
std::string LogFailure(const Error& e);

// A time span with unit letters, largest unit first: "0s", "1.5ms", "850µs", "1m0s", "2h3m4.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A float in its plain text form ("%v"): the shortest text that reads back to the same value, with an
// exponent ("1e+06", "1e-05") from 1e6 up and below 1e-4.
std::string FormatFloat(double v);

enum class IntError { kNone, kSyntax, kRange };

// An integer typed by a user: an optional sign, then decimal digits, or digits after 0x, 0o, 0b (either
// case) or a leading 0 (octal), with single underscores between digits and after a prefix; signed 64-bit.
struct ParsedInt {
  int64_t value = 0;
  IntError err = IntError::kNone;
  bool ok() const { return err == IntError::kNone; }
};
ParsedInt ParseInt(std::string_view s);
// A plain decimal integer of 32 bits, or of 64 for any other `bits`: an optional sign, then one or more
// digits, and nothing else (no base prefix, no underscore, no blank). A text with any other byte is
// kSyntax, even where its digits also leave the range.
ParsedInt ParseDecimal(std::string_view s, int bits = 64);
// "parse error" or "value out of range".
std::string IntErrorText(IntError e);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False"; anything else is none.
std::optional<bool> ParseBool(std::string_view s);

// "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// Joins the items with the separator.
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// ---- Small text helpers. Letters are ASCII letters: names on the wire, schemes, header names and the
// like are never folded by locale or by Unicode.

inline char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// The text with its ASCII letters in lower case; every other byte unchanged.
std::string Lower(std::string_view s);
// Whether the texts are equal when ASCII letters are compared without their case.
bool EqualIgnoreCase(std::string_view a, std::string_view b);

// White space in the Unicode sense (Go's unicode.IsSpace): the ASCII blanks '\t', '\n', '\v', '\f', '\r'
// and ' ', U+0085, U+00A0 and the space separators.
bool IsSpace(char32_t r);
// The pieces between the separators, empty ones included: "a,,b" gives "a", "" and "b", and "" gives one
// empty piece. They point into s.
std::vector<std::string_view> Split(std::string_view s, char sep);

// The text without the white space at its start, or at both ends. Bytes that are no valid UTF-8 are never
// white space.
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimSpace(std::string_view s);

// The plain text form of a value ("%v").
inline std::string ToText(std::string_view s) {
  return std::string(s);
}
inline std::string ToText(const std::string& s) {
  return s;
}
inline std::string ToText(const char* s) {
  return s ? s : "<nil>";
}
inline std::string ToText(bool b) {
  return b ? "true" : "false";
}
inline std::string ToText(const Error& e) {
  return e.String();
}
inline std::string ToText(double d) {
  return FormatFloat(d);
}
inline std::string ToText(char c) {
  return std::string(1, c);
}
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) std::string
    ToText(T v) {
  return std::to_string(v);
}
template <class Rep, class Period>
std::string ToText(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
template <class T>
std::string ToText(const std::optional<T>& v) {
  return v ? ToText(*v) : "<nil>";
}
template <class T>
requires requires(const T& t) {
  t.String();
}
std::string ToText(const T& v) {
  return v.String();
}

// The plain text forms of the arguments, run together.
template <class... A>
std::string Str(const A&... a) {
  std::string out;
  ((out += ToText(a)), ...);
  return out;
}

// The plain forms of the values one after another, with a blank only between two neighbours of which
// neither is a text ("%v" of a print with several operands): Sprint("a", 1, 2, "b") is "a1 2b".
template <class... A>
std::string Sprint(const A&... a) {
  std::string out;
  bool first = true, prevText = false;
  auto one = [&](const auto& v) {
    constexpr bool text = std::is_convertible_v<decltype(v), std::string_view>;
    if (!first && !text && !prevText) out += ' ';
    out += ToText(v);
    first = false;
    prevText = text;
  };
  (one(a), ...);
  (void)one;  // no values at all
  return out;
}

}  // namespace orvidel::base
