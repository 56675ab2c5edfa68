// Validly signed builds that cannot start: the update checks the program the restart will run before it
// reports success, and otherwise rolls back and stays on the running version.

#include "update/start_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "published.h"

namespace orvidel::updatetest {
namespace {

namespace fs = std::filesystem;

const char kRunning[] = "#!/bin/sh\necho 'Kestrovan Agent 1.1.0'\n";

class BuildThatCannotStart : public PublishedUpdate {
 protected:
  void SetUp() override {
    PublishedUpdate::SetUp();
    fs::create_directories(In("bin"));
    t::WriteFile(In("bin/orvidel"), kRunning, 0755);
    // The restart runs the executable's path as it was at the start, here the installed bin/orvidel.
    checkStart = [this] { return update::CheckProgramStarts(In("bin/orvidel")); };
  }
};

TEST_F(BuildThatCannotStart, IsRolledBackAndTheRunningVersionStays) {
  std::string foreign(
      "\x7f"
      "ELF\x02\x02\x01",
      7);  // a program for IBM S/390
  foreign.resize(4096, '\0');
  foreign[17] = 2, foreign[19] = 22;
  struct Case {
    const char* what;
    std::string content;
    int mode;
    std::string err;
  } cases[] = {
      {"without execute bits", "#!/bin/sh\necho 'Kestrovan Agent 1.2.3'\n", 0644, "permission denied"},
      {"for another machine", foreign, 0755, "exec format error"},
      {"another program", "#!/bin/sh\necho hello\n", 0755, "--version: printed \"hello\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stage("bin/orvidel", c.content, c.mode);
    Stage("bin/helper", "a helper that comes with it", 0755);
    Publish({"bin/", "bin/orvidel", "bin/helper"});
    base::Error err = Update();
    EXPECT_THAT(err.message(), ::testing::StartsWith("error starting installed program: "));
    EXPECT_THAT(err.message(), ::testing::EndsWith(", installation rolled back"));
    if (c.err.rfind("--version", 0) == 0) {
      EXPECT_EQ(err.message(), "error starting installed program: " + In("bin/orvidel") + " " + c.err +
                                   ", installation rolled back");
    } else {
      EXPECT_THAT(err.message(), ::testing::AnyOf(::testing::HasSubstr(": " + c.err + ","),
                                                  ::testing::HasSubstr(": exit status 127,")));
    }
    EXPECT_EQ(Read("bin/orvidel"), kRunning);
    EXPECT_EQ(t::FileMode(In("bin/orvidel")), 0755);
    EXPECT_EQ(Read("bin/orvidel.update-backup"), "<none>");
    EXPECT_EQ(Read("bin/helper"), "<none>");
    EXPECT_TRUE(update::CheckProgramStarts(In("bin/orvidel")).ok());
  }
}

// A regular file where the installation has its bin directory would move the whole directory aside.
TEST_F(BuildThatCannotStart, AFileNamedLikeTheProgramsDirectoryIsRefused) {
  fs::remove_all(stage);
  Stage("bin", "#!/bin/sh\necho 'Kestrovan Agent 1.2.3'\n", 0755);
  Publish({"bin"});
  base::Error err = Update();
  EXPECT_EQ(err.message(),
            "error backing up existing file: " + In("bin") + " is a directory, installation rolled back");
  EXPECT_EQ(Read("bin/orvidel"), kRunning);
  EXPECT_FALSE(t::Exists(In("bin.update-backup")));
}

TEST_F(BuildThatCannotStart, ABuildThatStartsIsInstalled) {
  Stage("bin/orvidel", "#!/bin/sh\necho 'Kestrovan Agent 1.2.3'\n", 0755);
  Publish({"bin/", "bin/orvidel"});
  base::Error err = Update();
  ASSERT_FALSE(err) << err.message() << "\n" << capture.Text();
  EXPECT_EQ(Read("bin/orvidel.update-backup"), kRunning);
  auto r = t::Run({In("bin/orvidel"), "--version"});
  EXPECT_EQ(r.out, "Kestrovan Agent 1.2.3\n");
}

}  // namespace
}  // namespace orvidel::updatetest
