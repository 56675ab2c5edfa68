/*
 * Checks the lexical path helpers: Clean's normalisation, Join, Abs against the working directory,
 * and Dir and Base. Each case compares exact strings, and only Abs reads process state.
 */
#include "base/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace path = orvidel::base::path;

TEST(Path, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/", "a/b"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"a/b/../../..", ".."},
      {"/a/b/c/../../d", "/a/d"},
      {"./", "."},
      {"abc/./../def", "def"},
  };
  // Clean keeps leading ".." in a relative path but drops it at the root ("/../a" gives "/a"),
  // removes trailing slashes, and returns "." when nothing is left.
  for (const auto& c : cases) EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
}

TEST(Path, Join) {
  EXPECT_EQ(path::Join({"a", "b"}), "a/b");
  EXPECT_EQ(path::Join({"/srv/conf/", "orvidel.conf"}), "/srv/conf/orvidel.conf");
  // Empty elements are skipped, and all-empty input gives "", not ".".
  EXPECT_EQ(path::Join({"", "", ""}), "");
  EXPECT_EQ(path::Join({"", "x"}), "x");
  EXPECT_EQ(path::Join({"rel/dir", "kestrovan"}), "rel/dir/kestrovan");
  EXPECT_EQ(path::Join({"/opt/agent/", "data"}), "/opt/agent/data");
}

TEST(Path, AbsDirBase) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Abs joins the working directory to the relative path and cleans it, so "x/../y.conf" reduces
  // to "y.conf".
  EXPECT_EQ(path::Abs("x/../y.conf").value(), path::Join({cwd, "y.conf"}));
  EXPECT_EQ(path::Abs("/a//b/").value(), "/a/b");
  EXPECT_EQ(path::Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(path::Dir("c"), ".");
  EXPECT_EQ(path::Dir("/c"), "/");
  EXPECT_EQ(path::Base("/a/b/c"), "c");
  EXPECT_EQ(path::Base("/a/b/"), "b");
  // Base drops trailing slashes first, so only the root itself yields "/".
  EXPECT_EQ(path::Base("/"), "/");
}
