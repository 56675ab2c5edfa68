// The built agent run from a terminal (its parent is this test, not an init system): the program log on
// standard output, the stop on SIGTERM or SIGINT, a second instance on the same store, and stop signals
// that arrive while the program is still starting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "rt.h"
#include "support/support.h"

namespace orvidel::rt {
namespace {

using orvidel::testing::ProgramArch;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const char kRunning[] = "[main] Kestrovan Agent status change: Starting -> Running\n";

class TerminalRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvidel::testing::Exists(orvidel::testing::ProgramPath()))
      GTEST_SKIP() << "the program is not built";
    ::mkdir((tmp / "bin").c_str(), 0755);
    port = FreeLoopbackPort();
  }

  std::vector<std::string> Args() const {
    return {"--config-dir", tmp / "conf",    "--data-dir", tmp / "data",    "--log-dir",
            tmp / "log",    "--program-dir", tmp / "bin",  "--listen-port", std::to_string(port)};
  }
  SpawnOptions Options() const {
    SpawnOptions o;
    o.env = {"HOME=" + tmp / "home", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    return o;
  }

  // What every complete run writes, in this order, whatever the parts of the program add between.
  std::vector<std::string> LifecycleLines(pid_t pid) const {
    return {
        "[main] ERROR:ServerUrl not set",
        "[main] Kestrovan Agent " + Version() + " started",
        "[main] Starting Service PID:" + std::to_string(pid) + " OS:linux ARCH:" + ProgramArch() +
            " PLATFORM:" + platform + " EUID:" + std::to_string(::geteuid()),
        "[main] Start Kestrovan Agent",
        "[main] Configuration:",
        "[store] Opened store DB<\"" + tmp / "data/orvidel.db" + "\">",
        "[main] Kestrovan Agent status change: Starting -> Running",
        "[main] Stop Kestrovan Agent",
        "[main] Kestrovan Agent " + Version() + " stopped",
    };
  }

  // Takes the platform from the start-up line: a terminal run reports whatever this machine has.
  void LearnPlatform(const std::string& out) { platform = PlatformIn(out); }

  orvidel::testing::TempDir tmp;
  int port = 0;
  std::string platform;
};

TEST_F(TerminalRun, LogsToStandardOutputAndStopsOnEitherSignal) {
  // A log file from an earlier run must be left exactly as it is.
  ::mkdir((tmp / "log").c_str(), 0755);
  orvidel::testing::WriteFile(tmp / "log/orvidel.log", "earlier run\n", 0640);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Process p(orvidel::testing::ProgramPath(), Args(), Options());
    ASSERT_TRUE(p.WaitForOutput(kRunning)) << p.out() << p.err();
    EXPECT_TRUE(p.Alive());
    p.Signal(sig);
    ASSERT_EQ(p.Wait(), 0) << p.out() << p.err();

    LearnPlatform(p.out());
    ProgramLog log = ParseProgramLog(p.out());
    ExpectInOrder(log.lines, LifecycleLines(p.pid()));
    // The settings table, undated, right after its heading: every setting in name order with its source.
    ASSERT_EQ(log.table_rows.size(), 18u) << p.out();
    EXPECT_THAT(log.table_rows.front(), MatchesRegex("  ComputerName: +[^ ]+ +string \\(Default\\)"));
    EXPECT_THAT(log.table_rows.back(),
                MatchesRegex("  StoreFile: +" + tmp / "data/orvidel.db" + " +string \\(Default\\)"));
    EXPECT_THAT(p.out(), HasSubstr("\n  DataDir:           " + tmp / "data"));
    EXPECT_THAT(p.out(),
                ContainsRegex("\n  ListenPort: +" + std::to_string(port) + " +int64 +\\(Command Line\\)\n"));

    // The service logger of a terminal writes to standard error, with a level and the time.
    static const std::string t = "[0-9]{2}:[0-9]{2}:[0-9]{2} ";
    EXPECT_THAT(p.err(), ContainsRegex("(^|\n)E: " + t + "ServerUrl not set\n"));
    EXPECT_THAT(p.err(), ContainsRegex("(^|\n)I: " + t + "Starting Service PID:" + std::to_string(p.pid()) +
                                       " OS:linux ARCH:[a-z0-9]+ PLATFORM:[a-z-]* EUID:[0-9]+\n"));
    EXPECT_THAT(p.err(), HasSubstr(" Starting web server on 127.0.0.1:" + std::to_string(port) + "\n"));
    EXPECT_THAT(p.err(), Not(HasSubstr("Writing logs to")));
  }
  EXPECT_EQ(orvidel::testing::ReadFile(tmp / "log/orvidel.log"), "earlier run\n");
  EXPECT_EQ(orvidel::testing::FileMode(tmp / "log/orvidel.log"), 0640);
  EXPECT_FALSE(orvidel::testing::Exists(tmp / "log/orvidel.log.1"));
}

// The store file is the single-instance guard: a second agent on it gives up after the lock's time-out
// and leaves the first running.
TEST_F(TerminalRun, ASecondInstanceOnTheSameStoreEndsAndTheFirstRunsOn) {
  Process first(orvidel::testing::ProgramPath(), Args(), Options());
  ASSERT_TRUE(first.WaitForOutput(kRunning)) << first.out() << first.err();
  std::size_t first_lines = first.out().size();

  Process second(orvidel::testing::ProgramPath(), Args(), Options());
  ASSERT_EQ(second.Wait(), 1) << second.out() << second.err();
  ProgramLog log = ParseProgramLog(second.out());
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back(),
            "Could not open store file '" + tmp / "data/orvidel.db" + "', is another instance running?");
  EXPECT_THAT(second.out(), Not(HasSubstr("status change")));
  // The lock is tried for a second before the second instance gives up (that it gives up at all, its exit
  // above shows; how soon after the second, a loaded machine decides).
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(second.Lifetime());
  EXPECT_GE(waited.count(), 900);

  EXPECT_TRUE(first.Alive());
  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(), 0) << first.out() << first.err();
  std::string after = first.out().substr(first_lines);
  EXPECT_THAT(after, Not(HasSubstr("ERROR"))) << after;
  ProgramLog first_log = ParseProgramLog(first.out());
  ExpectInOrder(first_log.lines,
                {"[main] Stop Kestrovan Agent", "[main] Kestrovan Agent " + Version() + " stopped"});
}

// A stop signal that comes while the program starts is kept pending until the runner takes it after
// Start: the run completes its start, stops in order and ends with status 0.
TEST_F(TerminalRun, StopSignalDuringStartUpIsTakenAfterTheStart) {
  struct Case {
    const char* name;
    bool pending_at_exec;  // else sent as soon as the entry has blocked it
  };
  for (const Case& c : {Case{"pending before the program ran (as across a restart)", true},
                        Case{"sent at the first moment the entry blocks it", false}}) {
    SCOPED_TRACE(c.name);
    SpawnOptions o = Options();
    o.term_pending = c.pending_at_exec;
    Process p(orvidel::testing::ProgramPath(), Args(), o);
    if (!c.pending_at_exec && orvidel::testing::ProgramEmulated()) {
      // The emulator keeps the program's signal mask to itself; the first line comes after the block.
      ASSERT_TRUE(p.WaitForOutput("[main] ", 20s)) << p.out() << p.err();
      p.Signal(SIGTERM);
    } else if (!c.pending_at_exec) {
      // SIGTERM is bit 15 of the blocked set in /proc/<pid>/status; it is set at the top of main.
      bool blocked = false;
      orvidel::testing::Eventually(
          [&] {
            std::ifstream status("/proc/" + std::to_string(p.pid()) + "/status");
            for (std::string l; std::getline(status, l);) {
              if (l.rfind("SigBlk:", 0) == 0)
                blocked = (std::stoull(l.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
            }
            return blocked || !p.Alive();
          },
          20s, std::chrono::microseconds(200));
      ASSERT_TRUE(blocked) << "the entry never blocked SIGTERM";
      p.Signal(SIGTERM);
    }
    ASSERT_EQ(p.Wait(), 0) << p.out() << p.err();
    LearnPlatform(p.out());
    ExpectInOrder(ParseProgramLog(p.out()).lines, LifecycleLines(p.pid()));
  }
}

}  // namespace
}  // namespace orvidel::rt
