/*
 * Checks SemVer parsing, printing and precedence. Parse accepts an optional lower-case "v" and a
 * missing minor or patch part, which prints as zero, and String prints the normalised form without
 * the "v". Comparisons follow SemVer precedence, in which build metadata has no weight.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

using orvidel::base::SemVer;

TEST(SemVer, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* printed;  // nullptr: does not parse
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2", "1.2.0"},
      {"1", "1.0.0"},
      {"0.0.0", "0.0.0"},
      {"1.2.3-rc.1", "1.2.3-rc.1"},
      {"1.2.3+build.5", "1.2.3+build.5"},
      {"v2.0.0-alpha-1+x", "2.0.0-alpha-1+x"},
      {"1.a", nullptr},
      {"", nullptr},
      {"v", nullptr},
      {"1.2.3.4", nullptr},
      {"1..2", nullptr},
      {"1.2.3-", nullptr},
      {"1.2.3+", nullptr},
      {"1.2.3-01", nullptr},
      {"1.2.3-a..b", nullptr},
      {"V1.2.3", nullptr},
      {" 1.2.3", nullptr},
      {"1.2.3 ", nullptr},
  };
  for (const auto& c : cases) {
    auto r = SemVer::Parse(c.in);
    if (c.printed) {
      // ASSERT ends the test, so r-> is never reached on a failed parse.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(r->String(), c.printed);
    } else {
      EXPECT_FALSE(r.ok()) << c.in;
    }
  }
}

TEST(SemVer, Precedence) {
  // Each is lower than the next, as in the SemVer 2.0.0 example chain.
  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0"};
  // Only neighbours are compared, and i + 1 < size keeps chain[i + 1] in range.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    // Numeric identifiers compare as numbers ("beta.2" before "beta.11", "1.1.0" before "1.10.0"),
    // and a release ranks above each of its pre-releases.
    auto a = SemVer::Parse(chain[i]).value(), b = SemVer::Parse(chain[i + 1]).value();
    EXPECT_TRUE(a.LessThan(b)) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(b.GreaterThan(a));
  }
  // Build metadata is ignored, so differing "+a" and "+b" still compare equal.
  EXPECT_TRUE(SemVer::Parse("1.0.0+a").value().Equal(SemVer::Parse("1.0.0+b").value()));
  EXPECT_TRUE(SemVer::Parse("v1.1").value().Equal(SemVer::Parse("1.1.0").value()));
}
