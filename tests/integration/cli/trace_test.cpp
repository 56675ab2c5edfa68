// The trace reader of the start-up file checks, on the spellings strace has for the same calls: of a 64-bit
// process or an emulator's, of a 32-bit process that the kernel runs itself, interrupted by another thread.

#include "trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvidel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

TEST(TraceReading, EachCallIsItsNamePathFlagsAndModeWhateverTheSpelling) {
  struct Case {
    const char* what;
    std::string line;
    std::string name, path;
    std::set<std::string> flags;
    int mode;
  };
  const std::vector<Case> cases = {
      {"64-bit process, or an emulator making the calls",
       "4711  openat(AT_FDCWD, \"/t/conf/orvidel.conf\", "
       "O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = 4",
       "openat",
       "/t/conf/orvidel.conf",
       {"O_RDWR", "O_CREAT", "O_EXCL", "O_CLOEXEC"},
       0600},
      {"32-bit process that the kernel runs itself",
       "4711  openat(AT_FDCWD, \"/t/conf/orvidel.conf\", "
       "O_RDWR|O_CREAT|O_EXCL|O_LARGEFILE|O_CLOEXEC, 0600) = 4",
       "openat",
       "/t/conf/orvidel.conf",
       {"O_RDWR", "O_CREAT", "O_EXCL", "O_LARGEFILE", "O_CLOEXEC"},
       0600},
      {"without -f, failed, no mode",
       "openat(AT_FDCWD, \"/t/none\", O_RDONLY|O_CLOEXEC) = -1 ENOENT (No such file or directory)",
       "openat",
       "/t/none",
       {"O_RDONLY", "O_CLOEXEC"},
       -1},
      {"open, a bit without a name, escapes in the path",
       "12 open(\"/t/a\\\"b\\\\c\\n\\x41\\101(\", O_WRONLY|O_CREAT|O_TRUNC|0x400000, 0666) = 3",
       "open",
       "/t/a\"b\\c\nAA(",
       {"O_WRONLY", "O_CREAT", "O_TRUNC", "0x400000"},
       0666},
      {"mkdir", "4711  mkdir(\"/t/data\", 0777) = 0", "mkdir", "/t/data", {}, 0777},
      {"mkdirat",
       "4711  mkdirat(AT_FDCWD, \"/t/data\", 0700) = -1 EEXIST (File exists)",
       "mkdirat",
       "/t/data",
       {},
       0700},
  };
  for (const Case& c : cases) {
    std::vector<TracedCall> calls = ReadTrace(c.line + "\n");
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0].name, c.name) << c.what;
    EXPECT_EQ(calls[0].path, c.path) << c.what;
    EXPECT_EQ(calls[0].flags, c.flags) << c.what;
    EXPECT_EQ(calls[0].mode, c.mode) << c.what;
  }
}

TEST(TraceReading, AnInterruptedCallCountsOnceWhereItBeganAndOtherLinesAreLeftOut) {
  const std::string trace =
      "[ Process PID=4711 runs in 32 bit mode. ]\n"
      "4711  openat(AT_FDCWD, \"/t/log/orvidel.log\", O_RDWR|O_CREAT|O_EXCL|O_LARGEFILE|O_CLOEXEC, 0644 "
      "<unfinished ...>\n"
      "4712  mkdir(\"/t/data\", 0777 <unfinished ...>\n"
      "4711  <... openat resumed>) = 5\n"
      "4712  <... mkdir resumed>) = -1 EEXIST (File exists)\n"
      "4711  close(5) = 0\n"
      "4711  --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=4713, si_uid=0} ---\n"
      "4711  +++ exited with 1 +++\n";
  std::vector<TracedCall> calls = ReadTrace(trace);
  EXPECT_THAT(calls, ElementsAre(Field(&TracedCall::path, "/t/log/orvidel.log"),
                                 Field(&TracedCall::path, "/t/data")));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].mode, 0644);
  EXPECT_EQ(calls[0].flags.count("O_EXCL"), 1u);
  EXPECT_EQ(calls[1].name, "mkdir");
  EXPECT_EQ(calls[1].mode, 0777);
}

}  // namespace
}  // namespace orvidel::testing
