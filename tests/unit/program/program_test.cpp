/*
 * Drives a Program through the ProgramTest and ProgramUpdateTest fixtures. Each test checks four
 * things: the recorded order of calls into its parts, the lines in the captured log, the statuses
 * reported to the server, and the current state object. A start opens the store, then starts the
 * VPN, agent and web parts. A stop shuts the agent, VPN and web parts and closes the store last. A
 * reload is a full stop followed by a full start on a new state. A lifecycle step that throws ends
 * the process with code 1, while an update step that throws only fails the update and returns the
 * program to Running.
 */
#include "program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/support.h"
#include "unit/program/fixture.h"

using namespace std::chrono_literals;
using orvidel::Components;
using orvidel::Program;
using orvidel::ProgramInterface;
using orvidel::state::ProgramStatus;

namespace {

using programtest::IndexOf;
using programtest::LogLines;
using programtest::ProgramTest;
using programtest::ProgramUpdateTest;

// The call list pins the exact order: the store opens before any part starts and closes only after
// every part has stopped.
TEST_F(ProgramTest, StartAndStopRunThePartsInOrder) {
  prg->StartNamed("Kestrovan Agent");
  prg->StopNamed("Kestrovan Agent");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"OpenStore", "StartVpn", "StartAgent", "StartWeb", "StopAgent",
                                               "StopVpn", "StopWeb", "CloseStore"}));
  // LogLines splits the captured text into lines. The start banner comes first, then the
  // configuration header, then settings lines indented by two spaces.
  auto lines = LogLines(out->Text());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[main] Start Kestrovan Agent");
  EXPECT_EQ(lines[1], "[main] Configuration:");
  // The settings table follows without date and time.
  EXPECT_EQ(lines[2].rfind("  ComputerName:", 0), 0u) << lines[2];
  // The status-change line has no fixed position after the settings table, so it is searched for
  // rather than indexed.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "[main] Kestrovan Agent status change: Starting -> Running"),
      lines.end());
  EXPECT_EQ(lines.back(), "[main] Stop Kestrovan Agent");
  // Start plus stop reports only Running to the server; the stop adds no status.
  EXPECT_EQ(shared->statuses, (std::vector<std::string>{"Running"}));
  EXPECT_EQ(prg->CurrentState()->ComputerName(), "pc-7");
}

// Once stopped, a second stop, a reload and a restart all call no part, and Reload and Restart
// still return no error.
TEST_F(ProgramTest, ASecondStopDoesNothingAndLaterRequestsAreIgnored) {
  prg->StartNamed("Kestrovan Agent");
  prg->StopNamed("Kestrovan Agent");
  // Clearing the call log here means only calls made after the first stop are checked.
  ClearCalls();
  prg->StopNamed("Kestrovan Agent");
  EXPECT_TRUE(prg->Reload().ok());
  EXPECT_TRUE(prg->Restart().ok());
  EXPECT_TRUE(Calls().empty());
}

// The reload runs the whole stop order and then the whole start order, and it replaces the state
// object instead of reusing it.
TEST_F(ProgramTest, ReloadRebuildsEverythingWithAFreshState) {
  prg->StartNamed("Kestrovan Agent");
  auto first = prg->CurrentState();
  // A value set on the first state shows whether the new state copies it: the empty SecCode after
  // the reload proves it does not.
  first->SetSecCode("123456");
  ClearCalls();
  EXPECT_TRUE(prg->Reload().ok());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"StopAgent", "StopVpn", "StopWeb", "CloseStore", "OpenStore",
                                               "StartVpn", "StartAgent", "StartWeb"}));
  // Anyone still holding the old state pointer sees it left at Reloading, never back at Running.
  EXPECT_EQ(first->GetProgramStatus(), ProgramStatus::Reloading);
  EXPECT_NE(prg->CurrentState(), first);
  EXPECT_EQ(prg->CurrentState()->SecCode(), "");
  EXPECT_EQ(prg->CurrentState()->GetProgramStatus(), ProgramStatus::Running);
  // The server hears Reloading and Running, never Starting.
  EXPECT_EQ(shared->statuses, (std::vector<std::string>{"Running", "Reloading", "Running"}));
  std::string log = out->Text();
  EXPECT_NE(log.find("[main] Kestrovan Agent 1.1.0 reloading"), std::string::npos);
  EXPECT_NE(log.find("[main] Kestrovan Agent 1.1.0 reloaded"), std::string::npos);
  prg->StopNamed("Kestrovan Agent");
}

// Restart stops every part and only then calls RestartProcess. When that fails, its error is
// returned and nothing is started again.
TEST_F(ProgramTest, AFailedRestartLeavesEverythingStoppedAndTheStopEndsAtOnce) {
  prg->StartNamed("Kestrovan Agent");
  ClearCalls();
  orvidel::base::Error err = prg->Restart();
  EXPECT_EQ(err.message(), "no such file or directory");
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"StopAgent", "StopVpn", "StopWeb", "CloseStore", "RestartProcess"}));
  // The failed restart leaves the status at Restarting, not Running, which is why the later stop
  // finds nothing to do.
  EXPECT_EQ(prg->CurrentState()->GetProgramStatus(), ProgramStatus::Restarting);
  ClearCalls();
  prg->StopNamed("Kestrovan Agent");
  EXPECT_TRUE(Calls().empty());
}

// For each case the named step throws, the program logs "Error <verb>: <message>" and ends with
// exit code 1 from inside the call.
TEST_F(ProgramTest, ALifecycleStepThatThrowsEndsTheProcessForAFreshStart) {
  // The threadsafe style runs each death-test child as a fresh run of the test binary rather than
  // a plain fork, so the child builds its own fixture.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* step;
    std::function<void()> run;
    std::string pattern;  // of the line on standard error
  } cases[] = {
      // The step throws and the process ends inside the call, so neither returns a failure to look at.
      {"StartVpn", [&] { (void)prg->Reload(); },
       "\\[main\\] Error reloading: StartVpn could not get a thread"},
      {"StopVpn", [&] { (void)prg->Restart(); },
       "\\[main\\] Error restarting: StopVpn could not get a thread"},
      {"StartWeb", [&] { prg->StartNamed("Kestrovan Agent"); },
       "\\[main\\] Error starting: StartWeb could not get a thread"},
  };
  // The reload and restart cases need a running program first. The StartWeb case throws during the
  // start itself, so that case skips the prior start.
  for (const auto& c : cases) {
    // The child ends with _exit(0) if the call returns. That makes a call which merely returns,
    // instead of ending the process, fail the ExitedWithCode(1) check.
    EXPECT_EXIT(
        {
          // In the child: the program log goes to standard error, where the test reads it.
          journal.SetOutput(std::make_shared<orvidel::base::FdWriter>(2));
          if (std::string(c.step) != "StartWeb") prg->StartNamed("Kestrovan Agent");
          shared->throwIn = c.step;
          c.run();
          ::_exit(0);
        },
        ::testing::ExitedWithCode(1), c.pattern)
        << c.step;
  }
}

// An exception from the download step becomes the returned error text, and the status goes
// Updating and then back to Running.
TEST_F(ProgramUpdateTest, AnUpdateStepThatThrowsFailsTheUpdateAndGoesBackToRunning) {
  // Replacing shared->download makes the download step throw instead of fetching.
  shared->download = [](const std::string&) -> orvidel::update::UpdateFiles {
    throw std::runtime_error("no memory for the archive");
  };
  orvidel::base::Error err = prg->Update();
  EXPECT_EQ(err.message(), "no memory for the archive");
  EXPECT_EQ(prg->CurrentState()->GetProgramStatus(), ProgramStatus::Running);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Running", "Updating", "Running"}));
  auto lines = LogLines(out->Text());
  // IndexOf gives -1 when the line is missing. So this asserts presence, and the next check
  // asserts the status change is logged after the error.
  long failed = IndexOf(lines, "[main] Error updating agent: no memory for the archive");
  EXPECT_GE(failed, 0) << out->Text();
  EXPECT_GT(IndexOf(lines, "[main] Kestrovan Agent status change: Updating -> Running"), failed);
  // The program goes on: the next update can run.
  EXPECT_TRUE(prg->UpdatePossible().first);
}

// Both cases run on the same program. A refused update writes no log line, reports no status and
// never reaches the download.
TEST_F(ProgramUpdateTest, AnUpdateThatIsNotPossibleIsRefusedAndChangesNothing) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"an offer no newer than our version",
       [&] { prg->CurrentState()->SetUpdateVersion(orvidel::base::SemVer::Parse("1.1.0").value()); }},
      {"no install directory",
       [&] {
         orvidel::config::SetString("InstallDir", "", orvidel::config::Source::Runtime,
                                    orvidel::config::kPriorityRuntime);
       }},
  };
  for (const auto& c : cases) {
    c.arrange();
    // The line count is taken before each attempt so any line written by the refusal would show as
    // growth.
    std::size_t lines = LogLines(out->Text()).size();
    EXPECT_EQ(prg->Update().message(), "update not possible") << c.what;
    EXPECT_EQ(LogLines(out->Text()).size(), lines) << c.what;
    EXPECT_EQ(prg->CurrentState()->GetProgramStatus(), ProgramStatus::Running) << c.what;
  }
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Running"}));
  // -1 means DownloadUpdateFiles was never called.
  EXPECT_EQ(IndexOf(Calls(), "DownloadUpdateFiles"), -1);
}

// The default download answers with a 404. The expected lines trace the update from announcement
// to the return to Running, with the download error logged twice: once bare and once wrapped as
// the update error.
TEST_F(ProgramUpdateTest, AFailedUpdateGoesBackToRunning) {
  orvidel::base::Error err = prg->Update();
  EXPECT_EQ(err.message(), "error downloading update files: got error code 404 from server");
  EXPECT_EQ(prg->CurrentState()->GetProgramStatus(), ProgramStatus::Running);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Running", "Updating", "Running"}));
  auto lines = LogLines(out->Text());
  std::vector<std::string> expected = {
      "[main] Kestrovan Agent 1.1.0 updating to 1.2.3",
      "[main] Kestrovan Agent status change: Running -> Updating",
      "[main] Downloading and installing update 1.2.3",
      "[main] Error downloading update files: got error code 404 from server",
      "[main] Error updating agent: error downloading update files: got error code 404 from server",
      "[main] Kestrovan Agent status change: Updating -> Running",
  };
  // The variable at marks where the search window starts. Each match moves it just past the found
  // line, so the lines must appear in this order, though other lines may sit between them. For
  // example, a first match at index 2 sets at to 3.
  long at = 0;
  for (const auto& e : expected) {
    long i = IndexOf(std::vector<std::string>(lines.begin() + at, lines.end()), e);
    ASSERT_GE(i, 0) << "missing or out of order: " << e << "\n" << out->Text();
    at += i + 1;
  }
  // A failed update can be tried again at once.
  EXPECT_TRUE(prg->UpdatePossible().first);
}

// After the service stop, Update is refused before any part is called.
TEST_F(ProgramUpdateTest, AfterTheServiceStopAnUpdateIsRefused) {
  prg->StopNamed("Kestrovan Agent");
  ClearCalls();
  EXPECT_EQ(prg->Update().message(), "update not possible");
  EXPECT_TRUE(Calls().empty());
}

// The program asks its parts whether the file it will restart into starts, once the archive is installed
// and before the update counts as done; when it does not, the update fails and nothing restarts.
TEST_F(ProgramUpdateTest, AnUpdateWhoseProgramDoesNotStartGoesBackToRunning) {
  // The fixture archive is signed with a test key, so the test can only run where the build
  // accepts that key.
  if (!HaveTestKey()) GTEST_SKIP() << "this build carries another update key than the test fixtures";
  // The download now yields real fixture files signed with prehashed.minisig, so installation gets
  // as far as the start check.
  shared->download = [](const std::string& d) { return programtest::FixtureFiles(d, "prehashed.minisig"); };
  // Setting startErr makes CheckProgramStarts fail with this error after the archive is installed.
  shared->startErr = orvidel::base::Error("/x/bin/orvidel --version: exit status 1");
  ClearCalls();
  orvidel::base::Error err = prg->Update();
  EXPECT_EQ(err.message(),
            "error starting installed program: /x/bin/orvidel --version: exit status 1, "
            "installation rolled back");
  // Only the download and the start check run: no part is stopped and no restart is attempted.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"DownloadUpdateFiles", "CheckProgramStarts"}));
  EXPECT_EQ(prg->CurrentState()->GetProgramStatus(), ProgramStatus::Running);
  // After the rollback the installed program holds its previous content and no backup file is left
  // beside it.
  EXPECT_EQ(orvidel::testing::ReadFile(dir / "inst/bin/orvidel"), "running");
  EXPECT_FALSE(orvidel::testing::Exists(dir / "inst/bin/orvidel.update-backup"));
}

// UpdatePossible returns whether an update may run, together with the offered version if there is
// one. Before the start both are empty.
TEST_F(ProgramTest, UpdatePossibleFollowsOfferStatusVersionAndInstallDir) {
  auto [before, none] = prg->UpdatePossible();
  EXPECT_FALSE(before);
  EXPECT_FALSE(none.has_value());
  prg->StartNamed("Kestrovan Agent");
  auto st = prg->CurrentState();
  using orvidel::base::SemVer;
  EXPECT_FALSE(prg->UpdatePossible().first);  // nothing offered
  st->SetUpdateVersion(SemVer::Parse("1.1.0+other").value());
  // Build metadata does not count for precedence, so 1.1.0+other is not newer than 1.1.0.
  EXPECT_FALSE(prg->UpdatePossible().first);  // equal by precedence
  st->SetUpdateVersion(SemVer::Parse("1.2.0").value());
  EXPECT_FALSE(prg->UpdatePossible().first);  // no InstallDir
  // Even when refused for lack of an install directory, the pair still carries the offered
  // version.
  EXPECT_EQ(prg->UpdatePossible().second->String(), "1.2.0");
  orvidel::config::SetString("InstallDir", dir.path(), orvidel::config::Source::Runtime,
                             orvidel::config::kPriorityRuntime);
  EXPECT_TRUE(prg->UpdatePossible().first);
  // Any status other than Running refuses the update, even with a newer offer and an install
  // directory.
  st->SetProgramStatus(ProgramStatus::Reloading);
  EXPECT_FALSE(prg->UpdatePossible().first);
  prg->StopNamed("Kestrovan Agent");
}

}  // namespace
