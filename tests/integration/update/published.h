#pragma once

// Updates as their maker publishes them: files staged in a directory, packed by GNU tar in the order the
// test gives, signed by minisign with the tests' key, and run through the whole update (the download, the
// signature and version check, the installation and the rollback) into an installation directory of the
// test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/support.h"
#include "update/update.h"

namespace orvidel::updatetest {

namespace t = orvidel::testing;

class PublishedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"tar", "minisign"})
      if (!t::HaveCommand(tool)) GTEST_SKIP() << "no " << tool;
    old_umask_ = ::umask(022);
    for (const std::string& d : {inst, stage, temps}) std::filesystem::create_directories(d);
  }
  void TearDown() override { ::umask(old_umask_); }

  // A file of the tree the archive is made from (its parents are made).
  void Stage(const std::string& rel, const std::string& content, int mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(stage + "/" + rel).parent_path());
    t::WriteFile(stage + "/" + rel, content, mode);
    ::chmod((stage + "/" + rel).c_str(), static_cast<mode_t>(mode));
  }

  // Packs the staged paths with GNU tar, one entry each and in this order (a directory without what it
  // holds), and signs the archive for version 1.2.3.
  void Publish(const std::vector<std::string>& entries) {
    std::vector<std::string> argv{"tar", "--format=gnu", "--no-recursion", "-czf", archive, "-C", stage};
    argv.insert(argv.end(), entries.begin(), entries.end());
    auto packed = t::Run(argv);
    ASSERT_EQ(packed.status, 0) << packed.err;
    ::unlink((archive + ".minisig").c_str());
    auto signed_ = t::Run({"minisign", "-S", "-s", t::UpdateFixture("test.key"), "-m", archive, "-x",
                           archive + ".minisig", "-t", "timestamp:1700000000 version:1.2.3"});
    ASSERT_EQ(signed_.status, 0) << signed_.out << signed_.err;
  }

  // The whole update of the published archive, offered as 1.2.3.
  update::UpdateRun Run() {
    update::UpdateRun run;
    run.logger = &logger;
    run.offered = base::SemVer::Parse("1.2.3").value();
    run.installDir = inst;
    std::string pub = t::ReadFile(t::UpdateFixture("test.pub"));
    std::size_t at = pub.find('\n') + 1;
    run.publicKey = pub.substr(at, pub.find('\n', at) - at);
    run.tempRoot = temps;
    run.download = [this](const std::string& dir) {
      update::UpdateFiles f{dir + "/orvidel.tar.gz", dir + "/orvidel.tar.gz.minisig"};
      std::filesystem::copy_file(archive, f.archive);
      std::filesystem::copy_file(archive + ".minisig", f.signature);
      return f;
    };
    run.checkStart = [this] { return checkStart(); };
    return run;
  }
  base::Error Update() { return update::downloadAndInstallUpdate(Run()); }

  std::string In(const std::string& rel) const { return inst + "/" + rel; }
  std::string Read(const std::string& rel) const {
    return t::Exists(In(rel)) ? t::ReadFile(In(rel)) : "<none>";
  }

  t::TempDir tmp;
  const std::string inst = tmp / "inst";
  const std::string stage = tmp / "stage";
  const std::string temps = tmp / "temps";
  const std::string archive = tmp / "orvidel.tar.gz";
  // What the update asks once it has installed the archive: by default the program starts.
  std::function<base::Error()> checkStart = [] { return base::Error(); };
  t::LogCapture capture;
  base::Logger logger{capture};
  mode_t old_umask_ = 0;
};

}  // namespace orvidel::updatetest
