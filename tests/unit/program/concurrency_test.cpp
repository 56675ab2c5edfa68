// The program's lifecycle requests from several tasks at once: one runs at a time, a service stop wins over
// a restart that runs meanwhile, and an update waiting behind another sees its outcome.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "support/support.h"
#include "unit/program/fixture.h"

namespace {

using namespace std::chrono_literals;
using orvidel::state::ProgramStatus;
using programtest::FixtureFiles;
using programtest::IndexOf;
using programtest::LogLines;

class ProgramConcurrency : public programtest::ProgramTest {};
class ProgramUpdateConcurrency : public programtest::ProgramUpdateTest {};

// The runner has taken the stop signal before its stop waits for the lock; a restart running meanwhile
// must leave the process to that stop instead of replacing it by an image that never hears of the signal.
TEST_F(ProgramConcurrency, AStopDuringARestartWinsOverTheReplacement) {
  prg->StartNamed("Kestrovan Agent");
  {
    std::lock_guard g(shared->mu);
    shared->holdStopAgent = true;
  }
  ClearCalls();
  orvidel::base::Error restart_err{"not returned"};
  std::thread restart([&] { restart_err = prg->Restart(); });
  WaitForCall("StopAgent");
  std::thread stop([&] { prg->StopNamed("Kestrovan Agent"); });
  ASSERT_TRUE(orvidel::testing::Eventually([&] { return prg->StopRequested(); }, 10s));
  Release();
  restart.join();
  stop.join();
  EXPECT_TRUE(restart_err.ok()) << restart_err.message();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"StopAgent", "StopVpn", "StopWeb", "CloseStore"}));
  // Requests queued behind the stop do nothing either.
  EXPECT_TRUE(prg->Reload().ok());
  EXPECT_TRUE(prg->Restart().ok());
  EXPECT_EQ(Calls().size(), 4u);
}

TEST_F(ProgramUpdateConcurrency, ASuccessfulUpdateStaysUpdatingAndRefusesTheOneWaitingBehindIt) {
  if (!HaveTestKey()) GTEST_SKIP() << "this build carries another update key than the test fixtures";
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  shared->download = [&](const std::string& d) {
    std::unique_lock lk(m);
    cv.wait_for(lk, 10s, [&] { return release; });
    return FixtureFiles(d, "prehashed.minisig");
  };
  orvidel::base::Error first{"not returned"}, second{"not returned"};
  std::thread a([&] { first = prg->Update(); });
  WaitForCall("DownloadUpdateFiles");
  std::thread b([&] { second = prg->Update(); });
  // While the first update holds the lifecycle lock, UpdatePossible answers at once, and says no.
  EXPECT_FALSE(prg->UpdatePossible().first);
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(second.message(), "update not possible");
  EXPECT_EQ(prg->CurrentState()->GetProgramStatus(), ProgramStatus::Updating);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Running", "Updating"}));
  auto calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DownloadUpdateFiles"), 1);
  EXPECT_EQ(orvidel::testing::ReadFile(dir / "inst/bin/orvidel.update-backup"), "running");
  EXPECT_GE(IndexOf(LogLines(out->Text()), "[main] Kestrovan Agent 1.1.0 updated"), 0);
  // The temporary directory is gone; the offer stays.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
  EXPECT_EQ(prg->UpdatePossible().second->String(), "1.2.3");
}

TEST_F(ProgramUpdateConcurrency, AnUpdateWaitingBehindAFailedOneRunsAfresh) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  shared->download = [&](const std::string&) {
    std::unique_lock lk(m);
    if (++calls == 1) cv.wait_for(lk, 10s, [&] { return release; });
    return orvidel::base::Error("timeout");
  };
  orvidel::base::Error first, second;
  std::thread a([&] { first = prg->Update(); });
  WaitForCall("DownloadUpdateFiles");
  std::thread b([&] { second = prg->Update(); });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_EQ(first.message(), "error downloading update files: timeout");
  EXPECT_EQ(second.message(), "error downloading update files: timeout");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Running", "Updating", "Running", "Updating", "Running"}));
}

TEST_F(ProgramConcurrency, ReloadsRunOneAfterTheOther) {
  prg->StartNamed("Kestrovan Agent");
  {
    std::lock_guard g(shared->mu);
    shared->holdStopAgent = true;
  }
  std::thread a([&] { EXPECT_TRUE(prg->Reload().ok()); });
  WaitForCall("StopAgent");
  std::thread b([&] { EXPECT_TRUE(prg->Reload().ok()); });
  std::thread c([&] { EXPECT_EQ(prg->Restart().message(), "no such file or directory"); });
  // The lifecycle lock is held by the first reload; UpdatePossible still answers at once.
  std::atomic<bool> answered{false};
  std::thread d([&] {
    prg->UpdatePossible();
    answered = true;
  });
  d.join();
  EXPECT_TRUE(answered.load());
  std::this_thread::sleep_for(50ms);
  Release();
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(shared->maxActive, 1);
  prg->StopNamed("Kestrovan Agent");
}

}  // namespace
