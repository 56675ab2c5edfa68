/*
 * Tests the utility helpers through their observable results: random strings and bytes, reading
 * the last lines of a file, telling a missing path from one that exists, masking tokens and codes
 * for logs, and sorting map keys. The cases in tables show each helper's edge cases side by side,
 * and the permission test runs a child process as another user when the test process is root.
 */
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/support.h"
#include "util/crypto.h"
#include "util/file.h"
#include "util/maps.h"
#include "util/obfuscation.h"

namespace orvidel::util {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RandString, LengthAndAlphabet) {
  // A length of 0 gives an empty string.
  EXPECT_EQ(RandString(0), "");
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::set<char> seen;
  for (int i = 0; i < 64; ++i) {
    std::string s = RandString(32);
    ASSERT_EQ(s.size(), 32u);
    for (char c : s) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << "unexpected byte " << int(c);
      seen.insert(c);
    }
  }
  // 2048 draws over 62 characters: every one of them turns up (a miss has odds far below 1e-9).
  EXPECT_EQ(seen.size(), 62u);
  // Two 32-character draws are expected to differ.
  EXPECT_NE(RandString(32), RandString(32));
  EXPECT_EQ(RandBytes(5000).size(), 5000u);
}

struct TailCase {
  std::string name;
  std::string content;
  // At most this many lines, counted from the end of the file.
  int n;
  std::vector<std::string> want;
};

TEST(TailFile, Lines) {
  // Lengths of 1023, 1024, 1500 and 2500 put line breaks just before, on and across 1024-byte
  // chunk edges.
  const std::string a1500(1500, 'a'), b1023(1023, 'b'), c2500(2500, 'c'), d1024(1024, 'd');
  const std::vector<TailCase> cases = {
      {"trailing newline gives an empty last line", "a\nb\n", 100, {"a", "b", ""}},
      {"the empty last line counts", "a\nb\n", 2, {"b", ""}},
      {"CR LF", "a\r\nb", 100, {"a", "b"}},
      {"a CR inside a line stays", "a\rb\n", 100, {"a\rb", ""}},
      {"only the last CR goes", "a\r\r\n", 100, {"a\r", ""}},
      {"empty file", "", 10, {}},
      {"n 0", "a\nb\n", 0, {}},
      {"fewer lines than asked", "one", 5, {"one"}},
      {"a lone line feed", "\n", 5, {""}},
      // The LF opens the last chunk and its CR ends the chunk before it.
      {"CR and LF in different chunks", a1500 + "\r\n" + b1023, 10, {a1500, b1023}},
      {"a line over three chunks", "x\n" + c2500 + "\ny", 10, {"x", c2500, "y"}},
      {"a line of exactly one chunk", d1024 + "\n" + d1024, 10, {d1024, d1024}},
      {"n stops the reading", "1\n2\n3\n4\n" + c2500, 2, {"4", c2500}},
  };
  orvidel::testing::TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir / "f.txt";
    orvidel::testing::WriteFile(path, c.content);
    auto got = TailFile(path, c.n);
    // ASSERT stops at the first case that fails to read, since its result cannot be compared.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(TailFile, Failures) {
  orvidel::testing::TempDir dir;
  auto missing = TailFile(dir / "nope", 10);
  ASSERT_FALSE(missing.ok());
  // The error names the operation and the path.
  EXPECT_EQ(missing.error().message(), "open " + dir / "nope" + ": no such file or directory");

  // A 2 MiB last line fails the whole call, lines read before it included.
  std::string path = dir / "long.txt";
  orvidel::testing::WriteFile(path, "first\n" + std::string(2 * 1024 * 1024, 'z') + "\nlast\n");
  auto long_line = TailFile(path, 10);
  ASSERT_FALSE(long_line.ok());
  EXPECT_EQ(long_line.error().message(), "line too long");
  // Lines after it are still served when they are all that is asked for.
  auto tail = TailFile(path, 2);
  ASSERT_TRUE(tail.ok());
  EXPECT_THAT(*tail, ElementsAre("last", ""));

  // A line just under the limit is read.
  orvidel::testing::WriteFile(path, std::string(1024 * 1024 - 2048, 'y') + "\n");
  auto near = TailFile(path, 10);
  ASSERT_TRUE(near.ok()) << near.error().message();
  // The line plus the empty line after the final line feed.
  ASSERT_EQ(near->size(), 2u);
  EXPECT_EQ((*near)[0].size(), 1024u * 1024 - 2048);
}

// Runs fn as the unprivileged user nobody in a child process and returns its exit status.
int AsNobody(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and group id are dropped while still root, before the user id, which cannot be
    // undone; any failure exits with 99.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(99);
    ::_exit(fn());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child ended by a signal gives -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(PathExists, OnlyAbsenceIsFalse) {
  orvidel::testing::TempDir dir;
  orvidel::testing::WriteFile(dir / "file", "x");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    bool want;
  };
  // A dangling link counts as missing, so links are followed to their target.
  const std::vector<Case> cases = {
      {dir / "file", true},       {dir / "sub", true},       {dir / "link", true},
      {dir / "missing", false},   {dir / "dangling", false}, {dir / "missing/x", false},
      {dir / "file/below", true},  // ENOTDIR: something is there
  };
  for (const auto& c : cases) EXPECT_EQ(PathExists(c.path), c.want) << c.path;
}

TEST(PathExists, PermissionDeniedCountsAsExisting) {
  orvidel::testing::TempDir dir;
  std::string closed = dir / "closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  // Root is not stopped by directory permissions, so the query runs as nobody in a child instead.
  if (::geteuid() == 0) {
    int status =
        AsNobody([&] { return (PathExists(closed + "/anything") ? 1 : 0) + 10 * (errno == EACCES); });
    EXPECT_EQ(status, 11) << "1: exists, 10: the query said permission denied";
  } else {
    // Without execute permission the owner cannot look inside the directory either.
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    EXPECT_TRUE(PathExists(closed + "/anything"));
  }
}

TEST(Obfuscation, PhoenixToken) {
  const std::string sig40(40, 's'), sig32(32, 'q'), sig31(31, 'q');
  // 32 characters of which many take two bytes: counted as characters, shown as six bytes.
  std::string wide;
  for (int i = 0; i < 32; ++i) wide += "\xc3\xa9";  // é
  struct Case {
    std::string in, want;
  };
  // The cases show a token of three non-empty dot-separated parts, the last at least 32 characters
  // long, keeping its first two parts and six characters of the third; any other shape becomes
  // five stars.
  const std::vector<Case> cases = {
      {"", ""},
      {"head.body." + sig40, "head.body.ssssss..."},
      {"h.b." + sig32, "h.b.qqqqqq..."},
      {"h.b." + sig31, "*****"},
      {"h.b.c." + sig40, "*****"},
      {".b." + sig40, "*****"},
      {"h.." + sig40, "*****"},
      {"no-dots", "*****"},
      {"h.b." + wide, "h.b.\xc3\xa9\xc3\xa9\xc3\xa9..."},
      {"h.b." + std::string(31, 'q') + "\xff", "h.b.qqqqqq..."},  // an invalid byte counts as one
      {"h\nx.b." + sig32, "h\nx.b.qqqqqq..."},                    // line breaks belong to a part
  };
  for (const auto& c : cases) EXPECT_EQ(ObfuscatePhoenixToken(c.in), c.want) << c.in;
}

TEST(Obfuscation, SecCode) {
  struct Case {
    std::string in, want;
  };
  // Codes shorter than six bytes become six stars; longer ones keep their first byte and add five
  // stars, as abcdef gives a*****.
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "******"},
      {"abcde", "******"},
      {"abcdef", "a*****"},
      {"secret-code-123", "s*****"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3*****"},  // bytes, not characters
  };
  for (const auto& c : cases) EXPECT_EQ(ObfuscateSecCode(c.in), c.want) << c.in;
}

TEST(SortedKeys, ByteOrder) {
  std::unordered_map<std::string, int> m = {{"b", 1}, {"B", 2}, {"a", 3}, {"ab", 4}, {"\xc3\xa9", 5}};
  // Plain byte comparison puts upper-case B before a, and the multi-byte key last since its first
  // byte is above every ASCII byte.
  EXPECT_THAT(SortedKeys(m), ElementsAre("B", "a", "ab", "b", "\xc3\xa9"));
  EXPECT_THAT(SortedKeys(std::map<std::string, int>{}), IsEmpty());
}

}  // namespace
}  // namespace orvidel::util
