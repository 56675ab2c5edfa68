// The restart and update pages over loopback: what a POST starts, the aborts that answer 500, and the
// update error that /api/status then reports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig.h"

namespace orvidel::webtest {
namespace {

using orvidel::testing::Eventually;
using ::testing::HasSubstr;

// The cases run in order on one rig and the counters add up, so each row gives the totals so far:
// reload makes 1,0,0, restart 1,1,0, update 1,1,1, and the four refusals leave 1,1,1.
TEST(LifecyclePagesOverHttp, WhatAPostStartsAndWhatItRefuses) {
  Rig rig;
  // A browser's cookie and token.
  Answer page = rig.Get("/restart");
  ASSERT_EQ(page.status, 200);
  ASSERT_EQ(page.setCookies.size(), 1u);
  // The cookie's name=value is the Set-Cookie text before the first ';'; it is sent together with
  // the page's CSRF token and a form content type.
  const std::string creds = "Cookie: " + page.setCookies[0].substr(0, page.setCookies[0].find(';')) +
                            "\r\nX-CSRF-Token: " + page.headers["x-csrf-token"] + "\r\n" +
                            "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    const char* path;
    state::ProgramStatus status;
    std::string body;
    int code;
    const char* shows;  // in the answer
    const char* panic;  // in the PANIC line of a 500
    int reloads, restarts, updates;
  } cases[] = {
      {"/restart", state::ProgramStatus::Running, "action=reload", 200, "<h1>Reloading</h1>", nullptr, 1, 0,
       0},
      {"/restart", state::ProgramStatus::Running, "action=restart", 200, "<h1>Restarting</h1>", nullptr, 1, 1,
       0},
      {"/update", state::ProgramStatus::Running, "action=update", 200,
       "<h1 id=\"update-title\">Updating</h1>", nullptr, 1, 1, 1},
      {"/restart", state::ProgramStatus::Running, "action=update", 500, "Internal Server Error\n",
       "Unknown action: update", 1, 1, 1},
      {"/update", state::ProgramStatus::Running, "action=restart", 500, "Internal Server Error\n",
       "Unknown action: restart", 1, 1, 1},
      {"/restart", state::ProgramStatus::Updating, "action=restart", 500, "Internal Server Error\n",
       "Cannot restart agent when it is not running, currently Updating", 1, 1, 1},
      {"/restart", state::ProgramStatus::Running, "action=%zz", 500, "Internal Server Error\n",
       "Error parsing form: invalid URL escape \"%zz\"", 1, 1, 1},
  };
  for (const auto& c : cases) {
    // The status is set before each post; only the Updating row makes a restart be refused for
    // that reason.
    rig.state->SetProgramStatus(c.status);
    std::size_t before = rig.log.Size();
    Answer a = rig.Get(c.path, creds, "POST", c.body);
    EXPECT_EQ(a.status, c.code) << c.path << " " << c.body;
    EXPECT_THAT(a.body, HasSubstr(c.shows)) << c.path << " " << c.body;
    if (c.panic) {
      EXPECT_GE(rig.log.WaitFor(std::string("[web] PANIC: ") + c.panic + " STACK:", 5s, before), 0)
          << rig.log.Text();
      // 22 is the length of "Internal Server Error\n": 21 characters and the newline.
      EXPECT_GE(rig.log.WaitFor(std::string("POST ") + c.path + " 500 22", 5s, before), 0) << rig.log.Text();
    }
    // Polled, because the action runs in a task of its own and may not have run when the answer
    // arrives.
    EXPECT_TRUE(Eventually(
        [&] {
          return rig.program->reloads == c.reloads && rig.program->restarts == c.restarts &&
                 rig.program->updates == c.updates;
        },
        5s))
        << c.path << " " << c.body;
  }
  // The refused rows log neither line, so each appears once over the whole run.
  EXPECT_EQ(rig.log.Count("[web] Reloading agent"), 1u);
  EXPECT_EQ(rig.log.Count("[web] Restarting agent"), 1u);
  // The failed update's text is what the progress view's monitor reads.
  EXPECT_GE(rig.log.WaitFor("[web] Error updating agent: update not possible", 5s), 0);
  // FakeProgram::Update always fails with "update not possible", which /api/status reports as
  // update_error.
  EXPECT_EQ(rig.Get("/api/status").body,
            "{\"program_status\":\"Running\",\"update_error\":\"update not possible\"}");
  EXPECT_EQ(rig.exitCode, -1);
  // Without the token nothing is started.
  EXPECT_EQ(rig.Get("/restart", "", "POST", "action=reload").status, 403);
  EXPECT_EQ(rig.program->reloads, 1);
}

}  // namespace
}  // namespace orvidel::webtest
