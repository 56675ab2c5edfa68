/*
 * Tests downloadAndInstallUpdate end to end against a scratch install directory and a scratch temp
 * root, with the download step replaced by copies of local fixture files. The fixture's UpdateRun
 * describes one good update (offered version, key, install and temp paths, downloader, start
 * check), and each test changes one field to steer the run to a given outcome. The checks cover
 * the installed file, the backup beside it, the temp root and the order and text of the log lines.
 */
#include "update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <new>

#include "support/log_capture.h"
#include "support/support.h"
#include "update/start_check.h"

namespace orvidel::update {
namespace {

namespace t = orvidel::testing;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Keeps only the text between the first and second line feeds of the fixture's public key file,
// leaving out its first line.
std::string TestKey() {
  std::string pub = t::ReadFile(t::UpdateFixture("test.pub"));
  std::size_t at = pub.find('\n') + 1;
  return pub.substr(at, pub.find('\n', at) - at);
}

// What the agent's download does, from local files: the archive first, then its signature.
Downloader Serve(const std::string& archive, const std::string& signature) {
  // The paths are captured by value, so the downloader stays valid after the caller's strings are
  // gone; copy_file throws if the target already exists.
  return [=](const std::string& dir) {
    UpdateFiles f;
    f.archive = dir + "/orvidel.tar.gz";
    fs::copy_file(archive, f.archive);
    f.signature = dir + "/orvidel.tar.gz.minisig";
    fs::copy_file(signature, f.signature);
    return f;
  };
}

class UpdateRunTest : public ::testing::Test {
 protected:
  // Gives every test a running program whose text marks it as the old one, and an UpdateRun that
  // succeeds unless a test changes it.
  void SetUp() override {
    ::mkdir(inst.c_str(), 0755);
    ::mkdir((inst + "/bin").c_str(), 0755);
    t::WriteFile(inst + "/bin/orvidel", "running program", 0755);
    ::mkdir(temps.c_str(), 0755);
    run.logger = &logger;
    run.offered = base::SemVer::Parse("1.2.3").value();
    run.installDir = inst;
    run.publicKey = TestKey();
    run.tempRoot = temps;
    run.download = Serve(t::UpdateFixture("archive.tar.gz"), t::UpdateFixture("prehashed.minisig"));
    // An empty Error means the installed program passed its start check.
    run.checkStart = [] { return base::Error(); };
  }

  std::vector<std::string> TempDirs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(temps)) out.push_back(e.path());
    return out;
  }

  t::TempDir tmp;
  const std::string inst = tmp / "inst";
  const std::string temps = tmp / "temps";
  t::LogCapture capture;
  base::Logger logger{capture};
  UpdateRun run;
};

TEST_F(UpdateRunTest, ASuccessfulUpdateInstallsAndRemovesItsTemporaryDirectory) {
  // A falsy Error is success.
  ASSERT_FALSE(downloadAndInstallUpdate(run));
  EXPECT_EQ(t::ReadFile(inst + "/bin/orvidel"), "#!/bin/sh\necho \"updated\"\n");
  EXPECT_EQ(t::ReadFile(inst + "/bin/orvidel.update-backup"), "running program");
  EXPECT_TRUE(TempDirs().empty());
  const std::string to = "[main] Downloading update files to ";
  // Find returns the index of the first captured line containing the text, or -1.
  long dl = capture.Find(to + temps + "/orvidel");
  ASSERT_GE(dl, 0) << capture.Text();
  // Recovers the random temp directory name from the log so the later expected lines can name it.
  std::string dir = capture.Lines()[static_cast<std::size_t>(dl)].substr(to.size());
  EXPECT_TRUE(capture.InOrder({
      "[main] Downloading and installing update 1.2.3",
      "[main] Downloading update files to " + dir,
      "[main] Downloaded update archive to " + dir + "/orvidel.tar.gz and signature to " + dir +
          "/orvidel.tar.gz.minisig",
      "[main] Validated update files, file is version 1.2.3",
      "[main] Extracting './bin/orvidel' to '" + inst + "/bin/orvidel'",
      "[main] Renaming existing file " + inst + "/bin/orvidel to " + inst + "/bin/orvidel.update-backup",
  }));
  // No logged line contains Error, so no step failed and was retried or rolled back.
  EXPECT_EQ(capture.Find("Error"), -1);
}

TEST_F(UpdateRunTest, TheTemporaryDirectoryIsPrivateAndNamedForTheProgram) {
  std::string seen;
  // Fails the download on purpose, so the run stops right after the directory is made and checked.
  run.download = [&](const std::string& dir) {
    seen = dir;
    struct stat st;
    EXPECT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
    return base::Error("got error code 404 from server");
  };
  EXPECT_EQ(downloadAndInstallUpdate(run).message(),
            "error downloading update files: got error code 404 from server");
  // The name is the temp root plus the program's name and a run of digits, for example
  // temps/orvidel123.
  EXPECT_THAT(seen, ::testing::MatchesRegex(temps + "/orvidel[0-9]+"));
}

TEST_F(UpdateRunTest, EachFailureNamesItsStepAndInstallsNothing) {
  struct Case {
    const char* what;
    std::function<void(UpdateRun&)> change;
    std::string err;
  } cases[] = {
      {"the server has no update",
       [](UpdateRun& r) {
         r.download = [](const std::string&) { return base::Error("got error code 404 from server"); };
       },
       "error downloading update files: got error code 404 from server"},
      {"a signature by another key",
       [](UpdateRun& r) {
         r.download = Serve(t::UpdateFixture("archive.tar.gz"), t::UpdateFixture("other-key.minisig"));
       },
       "error validating update files: Incompatible key identifiers"},
      {"a build without a key", [](UpdateRun& r) { r.publicKey = ""; },
       "error validating update files: no update public key: the program was built without "
       "UPDATE_PUBLIC_KEY"},
      {"another pre-release than offered",
       [](UpdateRun& r) {
         r.download =
             Serve(t::UpdateFixture("archive.tar.gz"), t::UpdateFixture("comment-prerelease.minisig"));
       },
       "downloaded update version 1.2.3-rc.1 does not match expected version 1.2.3"},
      {"an older version than offered",
       [](UpdateRun& r) { r.offered = base::SemVer::Parse("1.2.4").value(); },
       "downloaded update version 1.2.3 does not match expected version 1.2.4"},
      {"a missing install directory", [](UpdateRun& r) { r.installDir += "/missing"; },
       "error installing update: install directory does not exist"},
      {"a temporary directory that cannot be made", [](UpdateRun& r) { r.tempRoot += "/missing"; }, ""},
  };
  for (const auto& c : cases) {
    // Each case starts from the good fixture run with its own log, so cases cannot see each
    // other's lines.
    UpdateRun r = run;
    t::LogCapture log;
    base::Logger lg(log);
    r.logger = &lg;
    c.change(r);
    base::Error err = downloadAndInstallUpdate(r);
    // An empty expected error marks the temp dir case, whose message holds a random number and is
    // matched by pattern.
    if (c.err.empty()) {
      EXPECT_THAT(err.message(), ::testing::MatchesRegex("error creating temp dir: mkdir " + temps +
                                                         "/missing/orvidel[0-9]+: no such file or directory"))
          << c.what;
      // Index 1 means the error is the second line, right after the opening line, before any
      // download.
      EXPECT_EQ(log.Find("[main] Error creating temp dir: mkdir "), 1) << c.what;
    } else {
      EXPECT_EQ(err.message(), c.err) << c.what;
      // The log line is the returned message with its first letter upper-cased, for example error
      // downloading becomes Error downloading.
      EXPECT_GE(
          log.Find("[main] " + std::string(1, static_cast<char>(std::toupper(c.err[0]))) + c.err.substr(1)),
          0)
          << c.what << "\n"
          << log.Text();
    }
    // None of these failures reach extraction, so nothing is rolled back.
    EXPECT_EQ(log.Find("Rolling back"), -1) << c.what;
    EXPECT_EQ(t::ReadFile(inst + "/bin/orvidel"), "running program") << c.what;
    EXPECT_FALSE(t::Exists(inst + "/bin/orvidel.update-backup")) << c.what;
    // Nothing of a failed update stays behind.
    EXPECT_TRUE(TempDirs().empty()) << c.what;
    // Clears leftovers so a failing case does not also fail every later case's empty-directory
    // check.
    for (const auto& d : TempDirs()) fs::remove_all(d);
  }
}

TEST_F(UpdateRunTest, OnlyBuildMetadataMayDifferFromTheOfferedVersion) {
  // The signature's comment names 1.2.3 with other build metadata; the run still succeeds and
  // backs up the old program.
  run.offered = base::SemVer::Parse("1.2.3+other").value();
  run.download =
      Serve(t::UpdateFixture("archive.tar.gz"), t::UpdateFixture("comment-build-metadata.minisig"));
  EXPECT_FALSE(downloadAndInstallUpdate(run));
  EXPECT_EQ(t::ReadFile(inst + "/bin/orvidel.update-backup"), "running program");
}

TEST_F(UpdateRunTest, AnInstallationThatFailsPartWayIsRolledBack) {
  // The archive's bin/ cannot be made: a file is in its way. Extraction has begun, so a rollback runs (of
  // an empty list) and the failure says so.
  fs::remove_all(inst + "/bin");
  // A plain file named bin makes the archive's directory impossible to create.
  t::WriteFile(inst + "/bin", "in the way");
  base::Error err = downloadAndInstallUpdate(run);
  EXPECT_EQ(err.message(),
            "error creating dir: mkdir " + inst + "/bin: not a directory, installation rolled back");
  EXPECT_TRUE(capture.InOrder(
      {"[main] Error installing update: error creating dir: mkdir " + inst + "/bin: not a directory",
       "[main] Rolling back installed files"}));
  EXPECT_EQ(t::ReadFile(inst + "/bin"), "in the way");
  EXPECT_TRUE(TempDirs().empty());
}

TEST_F(UpdateRunTest, AFailedDownloadLeavesNothingOfWhatItWrote) {
  // As when the disk filled up: the archive's file is there, partly written, with the failure.
  run.download = [](const std::string& dir) {
    // A partly written archive is left in the directory the downloader was given.
    t::WriteFile(dir + "/orvidel.tar.gz", std::string(100000, 'x'));
    return base::Error("write " + dir + "/orvidel.tar.gz: no space left on device");
  };
  base::Error err = downloadAndInstallUpdate(run);
  EXPECT_THAT(err.message(), HasSubstr("error downloading update files: write "));
  EXPECT_TRUE(TempDirs().empty());
  EXPECT_EQ(t::ReadFile(inst + "/bin/orvidel"), "running program");
}

TEST_F(UpdateRunTest, MemoryThatCannotBeHadFailsTheUpdateNotTheProcess) {
  run.download = [](const std::string& dir) -> UpdateFiles {
    t::WriteFile(dir + "/orvidel.tar.gz", "part of it");
    // The exception leaves the downloader, and the run must turn it into an error and still remove
    // the directory.
    throw std::bad_alloc();
  };
  base::Error err = downloadAndInstallUpdate(run);
  EXPECT_EQ(err.message(), "error downloading update files: out of memory");
  EXPECT_GE(capture.Find("[main] Error downloading update files: out of memory"), 0);
  EXPECT_TRUE(TempDirs().empty());
}

// The signed archive installs a program that does not answer as this agent ("updated"): the update fails,
// the installation goes back, and the running program stays.
TEST_F(UpdateRunTest, AnInstalledProgramThatDoesNotStartAsTheAgentIsRolledBack) {
  std::string checked;
  run.checkStart = [&] {
    // Reads the file at check time to prove the check runs after the new program is in place.
    checked = t::ReadFile(inst + "/bin/orvidel");
    return CheckProgramStarts(inst + "/bin/orvidel");
  };
  base::Error err = downloadAndInstallUpdate(run);
  EXPECT_EQ(err.message(), "error starting installed program: " + inst +
                               "/bin/orvidel --version: printed \"updated\\n\", installation rolled back");
  EXPECT_EQ(checked, "#!/bin/sh\necho \"updated\"\n");
  EXPECT_EQ(t::ReadFile(inst + "/bin/orvidel"), "running program");
  // Rollback moves the backup back, so no backup file stays.
  EXPECT_FALSE(t::Exists(inst + "/bin/orvidel.update-backup"));
  EXPECT_TRUE(capture.InOrder(
      {"[main] Validated update files, file is version 1.2.3",
       "[main] Error installing update: error starting installed program: ",
       "[main] Rolling back installed files",
       "[main] Restoring backup file " + inst + "/bin/orvidel.update-backup to " + inst + "/bin/orvidel"}));
}

}  // namespace
}  // namespace orvidel::update
