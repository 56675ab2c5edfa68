/*
 * Checks the helpers of base/text.h: quoting and escaping for logs, cutting long texts, formatting
 * durations and floats, parsing integers, decimals and booleans, the Sprint and Str printing
 * forms, and small ASCII and UTF-8 string tools. Most tests are tables of inputs with exact
 * expected texts. FormatFloat's digits are also checked against std::to_chars over every power of
 * two, their neighbours and random bit patterns.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using orvidel::base::Cut;
using orvidel::base::EscapeControls;
using orvidel::base::FormatDuration;
using orvidel::base::FormatFloat;
using orvidel::base::IntError;
using orvidel::base::LogValue;
using orvidel::base::ParseBool;
using orvidel::base::ParseDecimal;
using orvidel::base::ParseInt;
using orvidel::base::Quote;

TEST(Quote, EscapesLikeTheGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1b\x7f", 4), "\"\\x00\\x01\\x1b\\x7f\""},
      {"\xff", "\"\\xff\""},                           // invalid UTF-8 byte
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // printable UTF-8 stays
      {"\xc2\x80", "\"\\u0080\""},                     // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},                     // no-break space
      {"\xe2\x80\xa8", "\"\\u2028\""},                 // line separator
      {"\xef\xbb\xbf", "\"\\ufeff\""},                 // byte order mark
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},         // a tag character
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},            // a real replacement character is printable
      {"\xe2\x82", "\"\\xe2\\x82\""},                  // truncated sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},         // an encoded surrogate is invalid
  };
  // The message shows the wanted text, because the input may hold unprintable bytes.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Unlike Quote, EscapeControls adds no quotes, leaves quotes, backslashes and invalid bytes alone,
// and escapes only control characters and line separators, so a value cannot begin a new log line.
TEST(EscapeControls, OnlyWhatCouldBreakALine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain /path:1 \"q\" \\ \xc3\xa9", "plain /path:1 \"q\" \\ \xc3\xa9"},
      {"a\n2006/01/02 15:04:05 [main] forged", "a\\n2006/01/02 15:04:05 [main] forged"},
      {"\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
      {std::string("\x00\x1b[31m\x7f", 7), "\\x00\\x1b[31m\\x7f"},
      {"\xc2\x85\xe2\x80\xa8\xe2\x80\xa9", "\\u0085\\u2028\\u2029"},
      {"\xff", "\xff"},  // an invalid byte breaks no line
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << Quote(c.in);
}

// LogValue escapes invalid bytes as Quote does, then cuts the escaped text to the limit in bytes
// at a character boundary and appends "... (N bytes)", where N is the length of the input, not of
// the escaped form.
TEST(LogValue, EscapesWhatCouldBreakOrForgeALineAndCutsWhatIsTooLong) {
  const std::string as(2000, 'a');
  std::string es;
  // Each "é" is two bytes, so es is 1200 bytes, and a limit of 1023 falls inside a character and
  // drops back to 1022.
  for (int i = 0; i < 600; ++i) es += "\xc3\xa9";
  std::string lfs(600, '\n'), escapedLfs;
  // Six hundred newlines escape to 1200 bytes, and the 512 escaped newlines here are the 1024 that
  // fit the limit.
  for (int i = 0; i < 512; ++i) escapedLfs += "\\n";
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"kestrovan-pc \xc3\xa9", 1024, "kestrovan-pc \xc3\xa9"},
      {"evil\n2006/01/02 15:04:05 [main] forged", 1024, "evil\\n2006/01/02 15:04:05 [main] forged"},
      {"bad\x1b[31mred\r", 1024, "bad\\x1b[31mred\\r"},
      {"\xff", 1024, "\\xff"},                           // an invalid byte never reaches the log raw
      {"a\xe2\x82", 1024, "a\\xe2\\x82"},                // nor does a cut sequence
      {"\xe2\x80\xa8\xc2\x85", 1024, "\\u2028\\u0085"},  // line separators
      {as, 1024, std::string(1024, 'a') + "... (2000 bytes)"},
      {as, 2000, as},
      {lfs, 1024, escapedLfs + "... (600 bytes)"},          // the limit counts the escaped form
      {es, 1024, es.substr(0, 1024) + "... (1200 bytes)"},  // a character is never split
      {es, 1023, es.substr(0, 1022) + "... (1200 bytes)"},
      {"", 1024, ""},
  };
  // Only the first 40 input bytes are quoted in a failure message, to keep it short.
  for (const auto& c : cases) EXPECT_EQ(LogValue(c.in, c.limit), c.want) << Quote(c.in.substr(0, 40));
  // Without a limit, LogValue cuts at 1024 bytes.
  EXPECT_EQ(LogValue(as), std::string(1024, 'a') + "... (2000 bytes)");  // the default limit
}

// Cut counts raw bytes and backs off only to keep a valid multi-byte character whole: "a\xc3\xa9"
// at 2 keeps just "a", while invalid bytes are single units and are kept.
TEST(Cut, KeepsShortTextsAndNeverSplitsACharacter) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"short", 5, "short"},
      {"longer", 4, "long... (6 bytes)"},
      {"a\xc3\xa9", 2, "a... (3 bytes)"},
      {"line\nfeed", 100, "line\nfeed"},  // cut, not escaped
      {"\xff\xfe\xfd", 2, "\xff\xfe... (3 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cut(c.in, c.limit), c.want) << Quote(c.in);
}

// From one second up, FormatDuration writes hours, minutes and seconds together, with zero parts
// kept inside ("1h0m0s"). Below a second it uses the largest of ms, µs (U+00B5) and ns, with a
// fraction. Trailing zeros of a fraction are dropped, but up to nine digits stay when needed, as
// in "1.000000001s", and zero prints as "0s".
TEST(FormatDuration, UnitsLargestFirst) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {850us, "850\xc2\xb5s"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {61s, "1m1s"},
      {3600s, "1h0m0s"},
      {2h + 3min + 4500ms, "2h3m4.5s"},
      {-1500ms, "-1.5s"},
      {100ms, "100ms"},
      {std::chrono::nanoseconds(1000000001), "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// FormatFloat picks the form like %g, plain for decimal exponents from -4 to 5 (123456 and 0.0001)
// and with an exponent of at least two digits otherwise (1e+06, 1e-05), but with the shortest
// digits that read back, so 123456789.5 keeps all ten.
TEST(FormatFloat, ShortestPlainForm) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {100, "100"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {123456789.5, "1.234567895e+08"},
      {3.0e100, "3e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

namespace {

// The significant digits and the decimal exponent of a number's text, plain or with an exponent: "1.50e+03",
// "1500" and "0.0015" are ("15", 3), ("15", 3) and ("15", -3).
std::pair<std::string, int> DigitsAndExponent(const std::string& text) {
  // The part before 'e' is the mantissa, and without an 'e' the exponent is 0.
  std::size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  int exp = e == std::string::npos ? 0 : std::stoi(text.substr(e + 1));
  if (!mantissa.empty() && mantissa[0] == '-') mantissa.erase(0, 1);
  std::size_t point = mantissa.find('.');
  if (point == std::string::npos) point = mantissa.size();
  // The point is dropped from the digits; min keeps substr's start within the size when there is
  // no point, since a start past the end throws std::out_of_range.
  std::string digits = mantissa.substr(0, point) + mantissa.substr(std::min(point + 1, mantissa.size()));
  // The exponent is moved onto the first digit: "1500" has its point at 4 and gets 3, and
  // "1.50e+03" has it at 1 and keeps 3.
  exp += static_cast<int>(point) - 1;
  // Leading zeros move the exponent down: "0.0015" gives "00015" at 0 here and "15" at -3 once
  // three zeros are gone.
  while (digits.size() > 1 && digits[0] == '0') {
    digits.erase(0, 1);
    --exp;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {digits, exp};
}

}  // namespace

// The digits are those of the shortest form of std::to_chars (Ryu: the fewest digits that read back, and of
// those the nearest), for powers of two and their neighbours (where the values that read back reach further
// up than down), the ends of the range and random bit patterns.
TEST(FormatFloat, TheDigitsOfTheShortestFormThatReadsBack) {
  std::vector<double> values = {std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(),
                                9007199254740993.0,
                                0.3,
                                2.0 / 3};
  // Covers every power of two a double holds, from the smallest subnormal 2^-1074 to 2^1023, with
  // the neighbour on each side.
  for (int k = -1074; k <= 1023; ++k) {
    double p = std::ldexp(1.0, k);
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL)});
  }
  // A fixed seed gives the same random values on every run.
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Random bits may make NaN, an infinity or zero, and only finite, non-zero values are kept.
    if (std::isfinite(v) && v != 0) values.push_back(v);
  }
  int failures = 0;
  for (double v : values) {
    char buf[64];
    // Scientific format without a precision gives the shortest digits that read back to the same
    // double.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string text = FormatFloat(v);
    // Only the first ten mismatches are reported, so a systematic error does not flood the output,
    // but the count takes in all of them.
    if (DigitsAndExponent(text) != DigitsAndExponent(std::string(buf, res.ptr)) && ++failures <= 10) {
      ADD_FAILURE() << std::string(buf, res.ptr) << " is " << text;
    }
    // The sign must match as well as the digits.
    EXPECT_EQ(text[0] == '-', v < 0) << text;
  }
  EXPECT_EQ(failures, 0);
}

// ParseInt takes an optional sign, the prefixes 0x, 0o and 0b in either case, and a bare leading 0
// for octal ("010" is 8, "08" fails). Underscores may stand only between digits or after a prefix
// ("0_10", "0x_1F"). Overflow past int64 is kRange, and any other bad input is kSyntax.
TEST(ParseInt, BasesUnderscoresAndRange) {
  struct Case {
    std::string in;
    int64_t want;
    IntError err;
  } cases[] = {
      {"0", 0, IntError::kNone},
      {"8080", 8080, IntError::kNone},
      {"+5", 5, IntError::kNone},
      {"-5", -5, IntError::kNone},
      {"0x1F90", 8080, IntError::kNone},
      {"0X1f90", 8080, IntError::kNone},
      {"0o17", 15, IntError::kNone},
      {"0O17", 15, IntError::kNone},
      {"010", 8, IntError::kNone},
      {"0b101", 5, IntError::kNone},
      {"0B101", 5, IntError::kNone},
      {"1_000", 1000, IntError::kNone},
      {"0_10", 8, IntError::kNone},
      {"0x_1F", 31, IntError::kNone},
      {"9223372036854775807", INT64_MAX, IntError::kNone},
      {"-9223372036854775808", INT64_MIN, IntError::kNone},
      {"9223372036854775808", 0, IntError::kRange},
      {"-9223372036854775809", 0, IntError::kRange},
      {"99999999999999999999", 0, IntError::kRange},
      {"", 0, IntError::kSyntax},
      {"-", 0, IntError::kSyntax},
      {"08", 0, IntError::kSyntax},
      {"0x", 0, IntError::kSyntax},
      {"_1", 0, IntError::kSyntax},
      {"1_", 0, IntError::kSyntax},
      {"1__0", 0, IntError::kSyntax},
      {" 8080", 0, IntError::kSyntax},
      {"8080 ", 0, IntError::kSyntax},
      {"0x1g", 0, IntError::kSyntax},
      {"1e3", 0, IntError::kSyntax},
      {"--1", 0, IntError::kSyntax},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in);
    EXPECT_EQ(r.err, c.err) << '"' << c.in << '"';
    // The value is checked only on success; for errors the test requires nothing of it.
    if (c.err == IntError::kNone) {
      EXPECT_EQ(r.value, c.want) << c.in;
    }
  }
  EXPECT_EQ(orvidel::base::IntErrorText(IntError::kSyntax), "parse error");
  EXPECT_EQ(orvidel::base::IntErrorText(IntError::kRange), "value out of range");
}

// ParseDecimal allows only an optional sign and decimal digits, reads leading zeros as decimal
// ("010" is 10), and takes the signed range from bits. The whole text is checked for syntax before
// the range, so an overlong number followed by a stray byte is kSyntax.
TEST(ParseDecimal, ASignAndDigitsOnlyWithinTheRangeOfTheBitsAndAStrayByteIsSyntaxEvenPastTheRange) {
  struct Case {
    std::string in;
    int bits;
    int64_t want;
    IntError err;
  } cases[] = {
      {"0", 64, 0, IntError::kNone},
      {"5", 64, 5, IntError::kNone},
      {"+5", 64, 5, IntError::kNone},
      {"-5", 64, -5, IntError::kNone},
      {"-0", 64, 0, IntError::kNone},
      {"010", 64, 10, IntError::kNone},
      {"9223372036854775807", 64, INT64_MAX, IntError::kNone},
      {"-9223372036854775808", 64, INT64_MIN, IntError::kNone},
      {"9223372036854775808", 64, 0, IntError::kRange},
      {"-9223372036854775809", 64, 0, IntError::kRange},
      {"99999999999999999999", 64, 0, IntError::kRange},
      {"2147483647", 32, INT32_MAX, IntError::kNone},
      {"-2147483648", 32, INT32_MIN, IntError::kNone},
      {"2147483648", 32, 0, IntError::kRange},
      {"-2147483649", 32, 0, IntError::kRange},
      {"2147483648", 64, 2147483648, IntError::kNone},
      {"", 64, 0, IntError::kSyntax},
      {"+", 64, 0, IntError::kSyntax},
      {"-", 64, 0, IntError::kSyntax},
      {"+-5", 64, 0, IntError::kSyntax},
      {" 5", 64, 0, IntError::kSyntax},
      {"5 ", 64, 0, IntError::kSyntax},
      {"0x10", 64, 0, IntError::kSyntax},
      {"1_000", 64, 0, IntError::kSyntax},
      {"1e3", 64, 0, IntError::kSyntax},
      {"99999999999999999999x", 64, 0, IntError::kSyntax},
  };
  for (const auto& c : cases) {
    auto r = ParseDecimal(c.in, c.bits);
    EXPECT_EQ(r.err, c.err) << '"' << c.in << "\" of " << c.bits << " bits";
    if (c.err == IntError::kNone) {
      EXPECT_EQ(r.value, c.want) << c.in;
    }
  }
}

// Exactly these twelve spellings parse; mixed cases such as "tRUE", other words and blanks give an
// empty optional.
TEST(ParseBool, TwelveWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  for (const char* n : {"", "yes", "no", "tRUE", "2", " true"}) EXPECT_FALSE(ParseBool(n).has_value()) << n;
}

// A blank goes between two neighbours only when neither is a text, so "a", 1, 2, "b" gives "a1
// 2b".
TEST(Sprint, PutsBlanksOnlyBetweenNonTexts) {
  using orvidel::base::Sprint;
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint(std::string("x"), true, 1.5), "xtrue 1.5");
  EXPECT_EQ(Sprint("Starting web server on ", "127.0.0.1", ":", 3366),
            "Starting web server on 127.0.0.1:3366");
  EXPECT_EQ(Sprint(), "");
}

TEST(Str, PlainTextForms) {
  using orvidel::base::Error;
  using orvidel::base::Str;
  // Str joins with no blanks; an empty Error prints "<nil>", and any other Error prints its
  // message.
  EXPECT_EQ(Str("a", 1, " ", true, " ", Error(), " ", Error("boom")), "a1 true <nil> boom");
  // An empty optional also prints "<nil>", and a duration prints in FormatDuration's form.
  EXPECT_EQ(Str(std::optional<int>()), "<nil>");
  EXPECT_EQ(Str(1500ms), "1.5s");
  // FormatList separates the items with blanks inside brackets.
  EXPECT_EQ(orvidel::base::FormatList({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(orvidel::base::FormatList({}), "[]");
}

TEST(TextHelpers, LowerFoldsOnlyAsciiLetters) {
  using orvidel::base::EqualIgnoreCase;
  using orvidel::base::Lower;
  // Only ASCII A to Z are folded.
  EXPECT_EQ(Lower("HTTPS://Host"), "https://host");
  EXPECT_EQ(Lower("\xc3\x89t\xc3\xa9 Z9_"), "\xc3\x89t\xc3\xa9 z9_");  // É stays: no Unicode folding
  EXPECT_EQ(Lower('Q'), 'q');
  EXPECT_EQ(Lower('@'), '@');
  EXPECT_TRUE(EqualIgnoreCase("Content-Encoding", "content-ENCODING"));
  EXPECT_FALSE(EqualIgnoreCase("gzip", "gzip "));
  EXPECT_FALSE(EqualIgnoreCase("\xc3\x89", "\xc3\xa9"));
}

// TrimSpace strips Unicode white space from both ends and TrimLeftSpace only from the front. Only
// complete UTF-8 characters count, so a lone 0xA0 byte is not taken for a no-break space.
TEST(TextHelpers, TrimSpaceTakesUnicodeWhiteSpaceFromTheEnds) {
  using orvidel::base::TrimLeftSpace;
  using orvidel::base::TrimSpace;
  struct Case {
    std::string in, both, left;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", ""},
      {"  systemd\n", "systemd", "systemd\n"},
      {"a b", "a b", "a b"},
      {"\xc2\xa0x\xc2\x85", "x", "x\xc2\x85"},              // no-break space, next line
      {"\xe3\x80\x80x\xe2\x80\xa8", "x", "x\xe2\x80\xa8"},  // ideographic space, line separator
      {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},              // bytes that are no valid UTF-8
      {"x\xc2", "x\xc2", "x\xc2"},                          // a cut sequence at the end
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // a zero-width space is no white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.both) << Quote(c.in);
    EXPECT_EQ(TrimLeftSpace(c.in), c.left) << Quote(c.in);
  }
}

TEST(TextHelpers, SplitKeepsEmptyPieces) {
  using orvidel::base::Split;
  using V = std::vector<std::string_view>;
  // A trailing separator gives an empty last piece, and empty input gives one empty piece.
  EXPECT_EQ(Split("1668712109,CONNECTED,,", ','), (V{"1668712109", "CONNECTED", "", ""}));
  EXPECT_EQ(Split("1.2.3", '.'), (V{"1", "2", "3"}));
  EXPECT_EQ(Split("", '.'), (V{""}));
  EXPECT_EQ(Split(".", '.'), (V{"", ""}));
}
