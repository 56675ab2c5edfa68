/*
 * Checks the status record on its own: the values a new record starts with, how each program
 * status becomes text and JSON, and what the update setters print and keep. Each record here is
 * built from a computer name only.
 */
#include "state/state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

using orvidel::base::Error;
using orvidel::base::SemVer;
using orvidel::state::ProgramStatus;
using orvidel::state::State;
using orvidel::state::VPNState;

TEST(State, FreshRecord) {
  State s("pc-1");
  EXPECT_EQ(s.GetProgramStatus(), ProgramStatus::Starting);
  EXPECT_FALSE(s.AgentConnected());
  EXPECT_EQ(s.ComputerId(), 0);
  EXPECT_EQ(s.ComputerName(), "pc-1");
  EXPECT_EQ(s.SecCode(), "");
  EXPECT_FALSE(s.ServerVersion().has_value());
  EXPECT_FALSE(s.UpdateVersion().has_value());
  EXPECT_TRUE(s.UpdateError().ok());
  EXPECT_EQ(s.GetVpnState(), VPNState{});
}

// Values 7 and -1 lie outside the named statuses, and both give "Undefined". The JSON form is that
// same text as a quoted string.
TEST(State, StatusTextAndJson) {
  struct Case {
    int v;
    const char* text;
  } cases[] = {{0, "Starting"},   {1, "Running"},   {2, "Updating"},  {3, "Reloading"},
               {4, "Restarting"}, {7, "Undefined"}, {-1, "Undefined"}};
  for (const auto& c : cases) {
    auto st = static_cast<ProgramStatus>(c.v);
    EXPECT_EQ(ToString(st), c.text);
    EXPECT_EQ(nlohmann::json(st).dump(), std::string("\"") + c.text + "\"");
  }
}

TEST(State, VersionSettersPrintAndKeepCopies) {
  State s("x");
  SemVer v = SemVer::Parse("v1.2-rc.1+b").value();
  testing::internal::CaptureStdout();
  s.SetUpdateVersion(v);
  s.SetUpdateError(Error("download failed"));
  s.SetUpdateError(Error());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Setting update version 1.2.0-rc.1+b\n"
            "Setting update error download failed\n"
            "Setting update error <nil>\n");
  // Reassigning the caller's SemVer after the setter ran must not change what the record holds.
  // The later empty Error must have replaced the earlier failure.
  v = SemVer::Parse("9.9.9").value();
  EXPECT_EQ(s.UpdateVersion()->String(), "1.2.0-rc.1+b");
  EXPECT_TRUE(s.UpdateError().ok());
}
