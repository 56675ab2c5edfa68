// Real archives that fail part-way, or meet symbolic links in the installation: what the rollback puts
// back, what it removes, and what neither the installation nor the rollback ever touches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "published.h"

namespace orvidel::updatetest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class Rollback : public PublishedUpdate {};

// The layout of an installation that keeps its releases side by side: bin is a link to the current one.
class LinkedRelease : public PublishedUpdate {
 protected:
  // The installation's bin is a relative link to releases/1.1/bin, which holds the running program
  // and a backup left by an earlier update, so each test can check which of the two files the
  // update replaced.
  void SetUp() override {
    PublishedUpdate::SetUp();
    fs::create_directories(In("releases/1.1/bin"));
    t::WriteFile(In("releases/1.1/bin/orvidel"), "running 1.1", 0755);
    t::WriteFile(In("releases/1.1/bin/orvidel.update-backup"), "stale 1.0", 0755);
    fs::create_directory_symlink("releases/1.1/bin", In("bin"));
    Stage("bin/orvidel", "new", 0755);
  }
};

TEST_F(LinkedRelease, AnUpdateGoesThroughALinkThatStaysInside) {
  Publish({"bin/orvidel"});
  base::Error err = Update();
  ASSERT_FALSE(err) << err.message() << "\n" << capture.Text();
  EXPECT_EQ(Read("releases/1.1/bin/orvidel"), "new");
  // The stale backup found there is overwritten by the program that was running, not kept beside
  // it.
  EXPECT_EQ(Read("releases/1.1/bin/orvidel.update-backup"), "running 1.1");
  EXPECT_TRUE(fs::is_symlink(In("bin")));
}

TEST_F(LinkedRelease, ARollbackThroughTheLinkPutsTheRunningProgramBack) {
  // Tar packs only the listed entries, so the archive has no missing directory: creating missing/x
  // fails after bin/orvidel is already installed, which forces the rollback.
  Stage("missing/x", "x");
  Publish({"bin/orvidel", "missing/x"});
  base::Error err = Update();
  EXPECT_EQ(err.message(), "error creating file: open " + In("missing/x") +
                               ": no such file or directory, installation rolled back");
  EXPECT_EQ(Read("releases/1.1/bin/orvidel"), "running 1.1");
  EXPECT_TRUE(fs::is_symlink(In("bin")));
}

// A file named like the link would take the program's path away, while the program the restart runs (the
// real path, through the link) still starts.
TEST_F(LinkedRelease, AFileNamedLikeTheLinkIsRefused) {
  // With the staged tree gone, bin in the archive is a regular file rather than a directory
  // holding orvidel.
  fs::remove_all(stage);
  Stage("bin", "#!/bin/sh\necho 'Kestrovan Agent 1.2.3'\n", 0755);
  Publish({"bin"});
  base::Error err = Update();
  EXPECT_EQ(err.message(),
            "error backing up existing file: " + In("bin") + " is a directory, installation rolled back");
  EXPECT_TRUE(fs::is_symlink(In("bin")));
  EXPECT_EQ(Read("bin/orvidel"), "running 1.1");
  // symlink_status also catches a dangling link left under the backup name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(In("bin.update-backup"))));
}

TEST_F(Rollback, ALinkLeadingOutsideIsRefusedAndNothingOutsideIsTouched) {
  const std::string outside = tmp / "outside";
  fs::create_directories(outside);
  t::WriteFile(outside + "/f", "outside");
  t::WriteFile(outside + "/f.update-backup", "outside backup");
  // From the installation directory, ../outside resolves to tmp/outside, so lnk/f would land
  // outside the installation.
  fs::create_directory_symlink("../outside", In("lnk"));
  Stage("lnk/f", "from the archive");
  Publish({"lnk/f"});
  base::Error err = Update();
  EXPECT_EQ(err.message(), "error creating file: open " + In("lnk/f") +
                               ": too many levels of symbolic links, installation rolled back");
  EXPECT_EQ(t::ReadFile(outside + "/f"), "outside");
  EXPECT_EQ(t::ReadFile(outside + "/f.update-backup"), "outside backup");
  std::vector<std::string> names;
  // Listing the directory shows that neither the installation nor the rollback left any new backup
  // or temporary file outside.
  for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "f.update-backup"}));
}

// Installing bin/orvidel backs it up as bin/orvidel.update-backup; the next entry then backs that
// backup up as bin/orvidel.update-backup.update-backup. Only by restoring in reverse order does
// "running" return to bin/orvidel and leave neither backup behind.
TEST_F(Rollback, BackupsAreRestoredInReverseOrderAndOnlyThoseThisRunMade) {
  fs::create_directories(In("bin"));
  t::WriteFile(In("bin/orvidel"), "running", 0755);
  Stage("bin/orvidel", "new", 0755);
  Stage("bin/orvidel.update-backup", "JUNK");
  Stage("missing/x", "x");
  Publish({"bin/orvidel", "bin/orvidel.update-backup", "missing/x"});
  base::Error err = Update();
  EXPECT_THAT(err.message(), HasSubstr(", installation rolled back"));
  EXPECT_EQ(Read("bin/orvidel"), "running");
  EXPECT_EQ(Read("bin/orvidel.update-backup"), "<none>");
  EXPECT_EQ(Read("bin/orvidel.update-backup.update-backup"), "<none>");
}

TEST_F(Rollback, AFileTheRunOnlyAddedGoesAndAnOlderBackupStaysAsItWas) {
  fs::create_directories(In("bin"));
  t::WriteFile(In("bin/orvidel"), "running", 0755);
  // Earlier backup of a file that is absent now: the run finds no bin/helper to back up, so its
  // rollback only removes what it added.
  t::WriteFile(In("bin/helper.update-backup"), "helper of an earlier update", 0755);
  Stage("bin/helper", "new helper", 0755);
  Stage("missing/x", "x");
  Publish({"bin/helper", "missing/x"});
  base::Error err = Update();
  EXPECT_THAT(err.message(), HasSubstr(", installation rolled back"));
  EXPECT_EQ(Read("bin/helper"), "<none>");
  EXPECT_EQ(Read("bin/helper.update-backup"), "helper of an earlier update");
  EXPECT_EQ(Read("bin/orvidel"), "running");
}

// Names come from the archive: none of them may break a log line or forge one.
TEST_F(Rollback, EntryNamesCannotForgeLogLines) {
  fs::create_directories(In("bin"));
  // Name with a newline, a forged log prefix and the UTF-8 bytes of U+2028, a Unicode line
  // separator.
  const std::string evil = "bin/evil\n[main] forged\xe2\x80\xa8";
  Stage(evil, "x");
  Stage("missing/x", "x");
  // The bin/ entry comes first so the directory exists and the odd name is extracted before
  // missing/x fails.
  Publish({"bin/", evil, "missing/x"});
  base::Error err = Update();
  EXPECT_THAT(err.message(), HasSubstr(", installation rolled back"));
  // No line may begin with the forged prefix or hold the raw separator bytes.
  for (const std::string& line : capture.Lines()) {
    EXPECT_EQ(line.rfind("[main] forged", 0), std::string::npos) << line;
    EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos) << line;
  }
  EXPECT_GE(capture.Find("[main] Extracting 'bin/evil\\n[main] forged\\u2028' to '" + In("bin/evil") +
                         "\\n[main] forged\\u2028'"),
            0)
      << capture.Text();
  EXPECT_GE(capture.Find("[main]   name: evil\\n[main] forged\\u2028"), 0) << capture.Text();
}

}  // namespace
}  // namespace orvidel::updatetest
