#include "update/start_check.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "support/support.h"

namespace orvidel::update {
namespace {

namespace t = orvidel::testing;
using namespace std::chrono_literals;

TEST(StartCheck, OnlyAProgramThatAnswersAsTheAgentPasses) {
  t::TempDir dir;
  // The header of an executable for a machine this kernel runs no programs of (IBM S/390).
  std::string foreign(
      "\x7f"
      "ELF\x02\x02\x01",
      7);
  foreign.resize(64, '\0');
  foreign[16] = 0, foreign[17] = 2, foreign[18] = 0, foreign[19] = 22;
  struct Case {
    const char* what;
    std::string content;
    int mode;
    std::string err;  // after "<path> "; empty: it passes
  } cases[] = {
      {"the agent", "#!/bin/sh\necho 'Kestrovan Agent 1.2.3'\n", 0755, ""},
      {"the agent, slow to end", "#!/bin/sh\necho 'Kestrovan Agent 1.2.3'\nexec >&-\nsleep 0.2\n", 0755, ""},
      {"no execute bits", "#!/bin/sh\necho 'Kestrovan Agent 1.2.3'\n", 0644, "permission denied"},
      {"not a program", "not a program\n", 0755, "exec format error"},
      {"another machine's program", foreign, 0755, "exec format error"},
      {"another program", "#!/bin/sh\necho 'usage: x'\n", 0755, "--version: printed \"usage: x\\n\""},
      {"a failing agent", "#!/bin/sh\necho 'Kestrovan Agent 1.2.3'\nexit 3\n", 0755,
       "--version: exit status 3"},
      {"a crashing one", "#!/bin/sh\nkill -SEGV $$\n", 0755, "--version: signal: segmentation fault"},
      {"one that never answers", "#!/bin/sh\nexec sleep 60\n", 0755, "--version: no answer within 300ms"},
      {"one that answers and hangs", "#!/bin/sh\necho 'Kestrovan Agent 1.2.3'\nexec >&-\nexec sleep 60\n",
       0755, "--version: no answer within 300ms"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "orvidel";
    ::unlink(path.c_str());
    t::WriteFile(path, c.content, c.mode);
    base::Error err = CheckProgramStarts(path, c.err.find("within") != std::string::npos ? 300ms : 30s);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.message();
    } else if (c.err.find("--version") == 0) {
      EXPECT_EQ(err.message(), path + " " + c.err) << c.what;
    } else {
      // Where the C library reports a failed start itself; under an emulator the child's exit says it.
      EXPECT_THAT(err.message(),
                  ::testing::AnyOf("fork/exec " + path + ": " + c.err, path + " --version: exit status 127"))
          << c.what;
    }
  }
  EXPECT_EQ(CheckProgramStarts(dir / "missing").message(),
            "fork/exec " + dir / "missing" + ": no such file or directory");
}

// The child gets nothing of the agent: no descriptor beyond the standard three, no blocked signal.
TEST(StartCheck, TheProgramStartsAsACleanChild) {
  t::TempDir dir;
  const std::string report = dir / "report";
  t::WriteFile(dir / "orvidel",
               "#!/bin/sh\nls /proc/$$/fd > '" + report + "'\ngrep SigBlk /proc/$$/status >> '" + report +
                   "'\necho 'Kestrovan Agent 1.2.3'\n",
               0755);
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 3);
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, &old);
  base::Error err = CheckProgramStarts(dir / "orvidel");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  ASSERT_FALSE(err) << err.message();
  // The shell's own descriptor for the listing (3, or 255 for some shells) is all beyond 0 to 2.
  std::string seen = t::ReadFile(report);
  EXPECT_EQ(seen.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << seen;
  EXPECT_THAT(seen, ::testing::HasSubstr("SigBlk:\t0000000000000000\n"));
}

}  // namespace
}  // namespace orvidel::update
