#include "service/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "support/support.h"

using orvidel::service::LookPath;
using orvidel::service::RunCommand;
using orvidel::service::RunCommandOutput;

TEST(Command, FailureTexts) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"sh", {"-c", "exit 0"}, "<nil>"},
      {"sh", {"-c", "echo noise >&2; exit 3"}, "exit status 3"},
      {"sh", {"-c", "kill -KILL $$"}, "\"sh\" failed: signal: killed"},
      {"no-such-command-here",
       {},
       "\"no-such-command-here\" failed: exec: \"no-such-command-here\": executable "
       "file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(RunCommand(c.name, c.args).String(), c.want);
  }
}

TEST(Command, OutputIsCollected) {
  auto r = RunCommandOutput("sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "out\n");
  EXPECT_EQ(RunCommandOutput("sh", {"-c", "echo partial; exit 2"}).error().message(), "exit status 2");
}

// The agent blocks SIGTERM for its runner and may ignore signals or hold descriptors; a child such as
// systemctl must see none of that.
TEST(Command, ChildStartsWithCleanSignalsAndDescriptors) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  struct sigaction ign {
  }, old_usr1{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ign, &old_usr1);
  int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec on purpose

  auto status = RunCommandOutput("cat", {"/proc/self/status"});
  auto fds = RunCommandOutput("sh", {"-c", "ls /proc/$$/fd"});

  ::close(leaked);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(std::regex_search(*status, std::regex("SigBlk:\\s+0+\n"))) << *status;
  // glibc leaves its two reserved signals (32 and 33, below SIGRTMIN) ignored in every spawned child;
  // no program can use them, so only the others count.
  std::smatch ignored;
  ASSERT_TRUE(std::regex_search(*status, ignored, std::regex("SigIgn:\\s+([0-9a-f]+)\n")));
  EXPECT_EQ(std::stoull(ignored[1].str(), nullptr, 16) & ~0x180000000ull, 0u) << *status;
  ASSERT_TRUE(fds.ok());
  EXPECT_EQ(*fds, "0\n1\n2\n");
}

TEST(Command, LookPathTakesTheFirstExecutableFile) {
  orvidel::testing::TempDir a, b, c;
  orvidel::testing::WriteFile(a / "tool", "", 0644);  // not executable
  ::mkdir((b / "tool").c_str(), 0755);                // a directory
  orvidel::testing::WriteFile(c / "tool", "#!/bin/sh\n", 0755);
  EXPECT_EQ(LookPath("tool", a.path() + ":" + b.path() + ":" + c.path()), c / "tool");
  EXPECT_EQ(LookPath("tool", a.path()), std::nullopt);
  EXPECT_EQ(LookPath(c / "tool", ""), c / "tool");
}
