/*
 * Tests ReadTopLevel, which reads a TOML document into a map of its top-level keys, each with a
 * kind, decoded text or integer, and an offset that Position turns into file:line:column. A
 * malformed document yields an error result whose message starts with the file name and position.
 * A validity table is checked against ReadTopLevel and, where python3 is installed, against
 * tomllib, so the expectations themselves are cross-checked. Nesting of arrays and dotted keys is
 * capped at 32 levels.
 */
#include "config/toml_reader.h"

#include <gmock/gmock.h>

#include "base/text.h"
#include "support/support.h"

namespace orvidel::config::toml {
namespace {

using ::testing::HasSubstr;

// One-character typos that used to end the process inside the TOML library now fail with a position.
TEST(TomlReader, TyposFailWithTheirPlace) {
  // Positions count lines and characters from 1: caf followed by a two-byte character reports
  // column 4, and in b = "x the line break itself is column 7.
  struct Case {
    std::string doc, want;
  };
  const std::vector<Case> cases = {
      {"[!]\n", "c.conf:1:2: expected a key, found \"!\""},
      {"[,]\n", "c.conf:1:2: expected a key, found \",\""},
      {"[\xc3\xa9]\n", "c.conf:1:2: expected a key, found \"\xc3\xa9\""},
      {"x = [}]\n", "c.conf:1:6: expected a value, found \"}\""},
      {"x = 1980-05-24 1\n", "c.conf:1:16: expected the end of the line, found \"1\""},
      {"t = 1979-05-27TA7:32:00Z\n", "c.conf:1:5: invalid date-time \"1979-05-27TA7:32:00Z\""},
      {"caf\xc3\xa9 = 1\n", "c.conf:1:4: expected \"=\" after the key, found \"\xc3\xa9\""},
      {"a = 1\nb = \"x\n", "c.conf:2:7: line break in a single-line string"},
      {"a = \"x", "c.conf:1:5: unterminated string"},
      {"a = 1\n\n  a = 2\n", "c.conf:3:3: duplicate key \"a\""},
      {"ok = \"\xff\"", "c.conf:1:7: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = ReadTopLevel(c.doc, "c.conf");
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// The first document differs from the second only in -0x_1, so the whole parse fails on that one
// value.
TEST(TomlReader, TopLevelKindsAndValues) {
  auto r = ReadTopLevel(
      "s = 'lit'\n\"q k\" = \"a\\tb\\u00e9\\U0001F511\"\nm = \"\"\"\nx\\\n   y\"\"\"\ni = -0x_1\nj = 0b101\n"
      "k = -9_223_372_036_854_775_808\nf = 6.02e+23\nb = false\nd = 1979-05-27\nt = 07:32:00.5\n"
      "dt = 1979-05-27 07:32:00-08:00\na = [1, 'two', [3.0], {x = 1}]\nn.x = 1\n[tb]\n[[arr]]\n",
      "c.conf");
  // -0x_1 is no integer: a sign and an underscore after the prefix are not allowed.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "c.conf:6:5: invalid integer \"-0x_1\"");

  const std::string doc =
      "s = 'lit'\n\"q k\" = \"a\\tb\\u00e9\\U0001F511\"\nm = \"\"\"\nx\\\n   y\"\"\"\ni = 0x1F\nj = 0b101\n"
      "k = -9_223_372_036_854_775_808\nf = 6.02e+23\nb = false\nd = 1979-05-27\nt = 07:32:00.5\n"
      "dt = 1979-05-27 07:32:00-08:00\na = [1, 'two', [3.0], {x = 1}]\nn.x = 1\n[tb]\n[[arr]]\n";
  r = ReadTopLevel(doc, "c.conf");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Only top-level keys are reported: dotted key n.x shows as table n, and [tb] and [[arr]] show
  // as a table and an array.
  const TopLevel& top = *r;
  struct Want {
    std::string key;
    Kind kind;
  };
  const std::vector<Want> kinds = {
      {"s", Kind::kString},  {"q k", Kind::kString}, {"m", Kind::kString},    {"i", Kind::kInteger},
      {"j", Kind::kInteger}, {"k", Kind::kInteger},  {"f", Kind::kFloat},     {"b", Kind::kBoolean},
      {"d", Kind::kDate},    {"t", Kind::kTime},     {"dt", Kind::kDateTime}, {"a", Kind::kArray},
      {"n", Kind::kTable},   {"tb", Kind::kTable},   {"arr", Kind::kArray},
  };
  // Fifteen keys, because nested keys such as x under n are not counted.
  EXPECT_EQ(top.size(), kinds.size());
  for (const auto& w : kinds) {
    ASSERT_TRUE(top.count(w.key)) << w.key;
    EXPECT_EQ(top.at(w.key).kind, w.kind) << w.key;
  }
  EXPECT_EQ(top.at("s").text, "lit");
  EXPECT_EQ(top.at("q k").text, "a\tb\xc3\xa9\xf0\x9f\x94\x91");
  // A backslash at a line end drops the newline and the following blanks, so x and y join.
  EXPECT_EQ(top.at("m").text, "xy");
  EXPECT_EQ(top.at("i").integer, 31);
  EXPECT_EQ(top.at("j").integer, 5);
  EXPECT_EQ(top.at("k").integer, INT64_MIN);
  // The offset points at the value, not the key, so s gives column 5; a table header points at its
  // opening bracket.
  EXPECT_EQ(Position(doc, "c.conf", top.at("s").offset), "c.conf:1:5");
  EXPECT_EQ(Position(doc, "c.conf", top.at("k").offset), "c.conf:8:5");
  EXPECT_EQ(Position(doc, "c.conf", top.at("tb").offset), "c.conf:16:1");

  // Integers are 64-bit: one that does not fit is refused, not cut.
  for (const char* big : {"n = 9223372036854775808", "n = 0x8000000000000000"}) {
    r = ReadTopLevel(big, "c.conf");
    ASSERT_FALSE(r.ok()) << big;
    EXPECT_THAT(r.error().message(), HasSubstr("integer out of range"));
  }
}

// Whether a document is TOML 1.0, for the rules that are easy to get wrong; Python's tomllib, an independent
// reader, is asked the same where it is installed, so the table itself is checked.
TEST(TomlReader, ValidityAgreesWithAnIndependentReader) {
  struct Case {
    std::string doc;
    bool valid;
  };
  const std::vector<Case> cases = {
      // Tables, dotted keys and arrays of tables.
      {"[a.b.c]\n[a]\nx = 1\n", true},
      {"[a]\n[a]\n", false},
      {"[a]\nb.c = 1\n[a.b]\n", false},
      {"a.b = 1\n[a]\n", false},
      {"a.b = 1\n[a.c]\n", true},
      {"[a.b.c]\nz = 9\n[a]\nb.c.t = 1\n", false},
      {"[a.b.c]\n[a]\nb.d = 1\n", true},
      {"a.b = 1\na.c = 2\n", true},
      {"a.b = 1\nb = 2\na.c = 3\n", true},
      {"[x]\na.b = 1\n[y]\n[x.a]\n", false},
      {"[[a]]\n[[a]]\nb = 1\n[a.c]\n", true},
      {"a = []\n[[a]]\n", false},
      {"[a]\n[[a]]\n", false},
      {"[[a]]\n[a]\n", false},
      {"[[a]]\nb.c = 1\n[[a]]\nb.c = 2\n", true},
      {"[ [a] ]\n", false},
      {"[a]]\n", false},
      // Inline tables are whole.
      {"a = {b = 1}\na.c = 2\n", false},
      {"a = {b = 1}\n[a.c]\n", false},
      {"a = {b.c = 1, b.d = 2}\n", true},
      {"a = {b = 1, b = 2}\n", false},
      {"a = {b = 1,}\n", false},
      {"a = {b = 1\n}\n", false},
      {"a = [{b = 1}]\n[a.c]\n", false},
      // Keys.
      {"\"\" = 1\n", true},
      {"a.\"b.c\".d = 1\n", true},
      {"a . b = 1\n", true},
      {"a = 1\n\"a\" = 2\n", false},
      {"\"\"\"a\"\"\" = 1\n", false},
      // Strings.
      {"s = \"a\\eb\"\n", false},
      {"s = \"\\uD800\"\n", false},
      {"s = \"\\U00110000\"\n", false},
      {"s = \"\"\"a\"\"b\"\"\"\"\"\n", true},
      {"s = \"\"\"a\"\"\"\"\"\"\n", false},
      {"s = '''a''b'''''\n", true},
      {"s = \"\"\"\\  \n  x\"\"\"\n", true},
      {"s = \"\"\"\\ x\"\"\"\n", false},
      {"s = \"a\x01\"\n", false},
      {"s = 'a\tb'\n", true},
      {"s = \"\"\"a\rb\"\"\"\n", false},
      // Numbers.
      {"n = 01\n", false},
      {"n = 1__0\n", false},
      {"n = _1\n", false},
      {"n = -9223372036854775808\n", true},
      {"n = 0x7FFFFFFFFFFFFFFF\n", true},
      {"n = +0o17\n", false},
      {"n = 1.\n", false},
      {"n = .5\n", false},
      {"n = 1e\n", false},
      {"n = 1e06\n", true},
      {"n = -inf\n", true},
      {"n = 03.14\n", false},
      {"n = 1_000.5_5e1_0\n", true},
      // Dates and times.
      {"d = 2024-02-29\n", true},
      {"d = 2023-02-29\n", false},
      {"d = 1979-13-01\n", false},
      {"d = 1979-05-27T24:00:00\n", false},
      {"d = 1979-05-27t07:32:00z\n", true},
      {"d = 1979-05-27T07:32:00.999999+05:30\n", true},
      {"d = 1979-05-27T07:32\n", false},
      {"d = 07:32:00\n", true},
      {"d = 7:32:00\n", false},
      // Lines and comments.
      {"a = 1 # c\r\nb = 2\r\n", true},
      {"a = 1\rb = 2\n", false},
      {"a = 1 b = 2\n", false},
      {"# a\x7f\n", false},
      {"a = [\n  1, # one\n  2,\n]\n", true},
      {"a = [1 2]\n", false},
      {"\xef\xbb\xbf"
       "a = 1\n",
       true},
  };
  // The reader is checked against the table first, so the result stands even when python3 is
  // missing.
  for (const auto& c : cases) {
    auto r = ReadTopLevel(c.doc, "c.conf");
    EXPECT_EQ(r.ok(), c.valid) << base::Quote(c.doc) << (r.ok() ? std::string() : ": " + r.error().message());
  }

  if (!orvidel::testing::HaveCommand("python3")) GTEST_SKIP() << "python3 is missing";
  orvidel::testing::TempDir dir;
  std::string list;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = dir / ("c" + std::to_string(i) + ".toml");
    std::string doc = cases[i].doc;
    // tomllib does not skip a byte order mark; the TOML text after it is what counts.
    if (doc.rfind("\xef\xbb\xbf", 0) == 0) doc.erase(0, 3);
    orvidel::testing::WriteFile(name, doc);
    // Each list line holds a path and 1 or 0; the script splits on the last blank, so paths with
    // blanks still parse.
    list += name + (cases[i].valid ? " 1\n" : " 0\n");
  }
  orvidel::testing::WriteFile(dir / "list.txt", list);
  // The script collects the bytes of every file where tomllib disagrees with the table, prints
  // them and exits 1 if any.
  const char* script =
      "import sys, tomllib\n"
      "bad = []\n"
      "for line in open(sys.argv[1]).read().splitlines():\n"
      "    path, want = line.rsplit(' ', 1)\n"
      "    try:\n"
      "        tomllib.load(open(path, 'rb')); ok = True\n"
      "    except tomllib.TOMLDecodeError:\n"
      "        ok = False\n"
      "    if ok != (want == '1'): bad.append(open(path, 'rb').read())\n"
      "print(bad)\n"
      "sys.exit(1 if bad else 0)\n";
  auto run = orvidel::testing::Run({"python3", "-c", script, dir / "list.txt"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST(TomlReader, NestingIsBounded) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Thirty-two nested arrays are accepted and 33 refused; after x = (4 characters) the 33rd
  // bracket sits at column 37.
  EXPECT_TRUE(ReadTopLevel("x = " + repeat("[", 32) + repeat("]", 32), "c").ok());
  auto r = ReadTopLevel("x = " + repeat("[", 33) + repeat("]", 33), "c");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "c:1:37: nested deeper than 32 levels");
  // Dotted keys count toward the same limit: a followed by 32 .a segments makes 33 levels.
  r = ReadTopLevel("a" + repeat(".a", 32) + " = 1", "c");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("nested deeper than 32 levels"));
}

}  // namespace
}  // namespace orvidel::config::toml
