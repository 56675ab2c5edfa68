#include <gtest/gtest.h>

#include "base/utf8.h"

namespace orvidel::base {
namespace {

TEST(ReplaceInvalidUTF8, EachMaximalSubpartBecomesOneReplacementCharacter) {
  const std::string R = "\xef\xbf\xbd";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a" + R + "b"},
      {"\xff\xfe", R + R},
      {"\xe2\x82"
       "A",
       R + "A"},                            // a cut three-byte sequence is one subpart
      {"\xe2\x82", R},                      // also at the end
      {"\xf0\x9f\x98", R},                  // a cut four-byte sequence
      {"\xc0\xaf", R + R},                  // overlong lead: both bytes stray
      {"\xe0\x80\xaf", R + R + R},          // overlong three-byte form
      {"\xed\xa0\x80", R + R + R},          // a surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\x80"
       "x",
       R + "x"},                      // a lone continuation byte
      {"\xe2\x28\xa1", R + "(" + R},  // the sequence breaks off before an ASCII byte
      {R, R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceInvalidUTF8(c.in), c.want) << c.in;
    EXPECT_TRUE(ValidUTF8(ReplaceInvalidUTF8(c.in)));
  }
}

}  // namespace
}  // namespace orvidel::base
