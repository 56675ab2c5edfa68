// The console in a process out of threads: what needed a task of its own fails alone, and the console
// answers the next request.

#include <gtest/gtest.h>

#include "rig.h"
#include "support/task_fault.h"

namespace orvidel::webtest {
namespace {

using orvidel::testing::TaskStartsFail;

// While the fault is in scope, the task for each accepted connection fails to start, and the
// connection is closed without an answer.
TEST(ConsoleWithoutTasks, AConnectionThatGetsNoTaskIsClosedAndTheNextIsServed) {
  Rig rig;
  {
    TaskStartsFail fail("console connection");
    Client refused(rig.port());
    refused.Send("GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(refused.WaitClosed(10s));
    EXPECT_GE(rig.log.WaitFor("http: cannot serve a connection: cannot start task console connection: ", 5s),
              0)
        << rig.log.Text();
  }
  // Once the fault is gone, the next connection is served and the console has not exited.
  EXPECT_EQ(rig.Get("/api/status").status, 200);
  EXPECT_EQ(rig.exitCode, -1);
}

TEST(ConsoleWithoutTasks, ARestartWhoseTaskCannotStartFailsItsRequestAndStartsNothing) {
  Rig rig;
  Answer page = rig.Get("/restart");
  ASSERT_EQ(page.setCookies.size(), 1u);
  const std::string creds = "Cookie: " + page.setCookies[0].substr(0, page.setCookies[0].find(';')) +
                            "\r\nX-CSRF-Token: " + page.headers["x-csrf-token"] + "\r\n" +
                            "Content-Type: application/x-www-form-urlencoded\r\n";
  // Running allows the restart, so the only failure left is the task that cannot start.
  rig.state->SetProgramStatus(state::ProgramStatus::Running);
  {
    TaskStartsFail fail("restart");
    // The request fails with 500 and a PANIC line.
    Answer a = rig.Get("/restart", creds, "POST", "action=restart");
    EXPECT_EQ(a.status, 500);
    EXPECT_GE(rig.log.WaitFor("[web] PANIC: cannot start task restart: ", 5s), 0) << rig.log.Text();
  }
  // Neither counter moves: the failed task started no reload and no restart.
  EXPECT_EQ(rig.program->restarts, 0);
  EXPECT_EQ(rig.program->reloads, 0);
  EXPECT_EQ(rig.Get("/api/status").status, 200);
  EXPECT_EQ(rig.exitCode, -1);
}

}  // namespace
}  // namespace orvidel::webtest
