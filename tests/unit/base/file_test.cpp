#include "base/file.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace orvidel::base {
namespace {

namespace t = orvidel::testing;

TEST(ReadWholeFile, AFileUpToItsLimitIsReadAndALargerOneRefused) {
  t::TempDir dir;
  const std::string path = dir / "f";
  struct Case {
    std::size_t size, limit;
    bool read;
  } cases[] = {
      {0, 0, true}, {10, 10, true}, {11, 10, false}, {100000, 65536, false}, {100000, SIZE_MAX, true},
  };
  for (const auto& c : cases) {
    t::WriteFile(path, std::string(c.size, 'x'));
    auto r = ReadWholeFile(path, c.limit);
    if (c.read) {
      ASSERT_TRUE(r.ok()) << c.size << " of " << c.limit << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.size);
    } else {
      ASSERT_FALSE(r.ok()) << c.size << " of " << c.limit;
      EXPECT_EQ(r.error().message(), "read " + path + ": larger than " + std::to_string(c.limit) + " bytes");
    }
  }
  auto missing = ReadWholeFile(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir / "missing" + ": no such file or directory");
}

}  // namespace
}  // namespace orvidel::base
