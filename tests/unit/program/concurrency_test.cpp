// The program's lifecycle requests from several tasks at once: one runs at a time, and a service stop wins
// over a restart that runs meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "support/support.h"
#include "unit/program/fixture.h"

namespace {

using namespace std::chrono_literals;

class ProgramConcurrency : public programtest::ProgramTest {};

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
