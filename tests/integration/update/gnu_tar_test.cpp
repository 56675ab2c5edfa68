// Archives that GNU tar writes in its ustar, gnu, pax and v7 formats, installed as an update would be:
// files with their modes, long names in each format's own way, links skipped, no line for "./".

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/support.h"
#include "update/install.h"

namespace orvidel::update {
namespace {

namespace t = orvidel::testing;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

class GnuTarArchives : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::HaveCommand("tar")) GTEST_SKIP() << "no tar";
    old_umask_ = ::umask(022);
    fs::create_directories(stage / "bin");
    fs::create_directories(stage / "share" / deep);
    t::WriteFile(stage / "bin/orvidel", "the new program\n", 0755);
    t::WriteFile(stage / "bin/setuid-helper", "helper\n", 04755);
    ::chmod((stage / "bin/setuid-helper").c_str(), 04755);
    t::WriteFile(stage / "share/readme.txt", std::string(5000, 'r'), 0644);
    fs::create_symlink("../bin/orvidel", stage / "share/link");
    fs::create_hard_link(stage / "bin/orvidel", stage / "bin/zz-hard");
  }
  void TearDown() override { ::umask(old_umask_); }

  const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e');
  t::TempDir tmp;
  const fs::path stage = tmp / "stage";
  mode_t old_umask_ = 0;
};

TEST_F(GnuTarArchives, EachFormatInstallsTheSameTree) {
  std::string longFile = "share/" + deep + "/" + std::string(40, 'f') + ".txt";
  for (const std::string format : {"ustar", "gnu", "pax", "v7"}) {
    SCOPED_TRACE(format);
    // v7 has no room for long names.
    bool longNames = format != "v7";
    if (longNames) {
      t::WriteFile(stage / longFile, "deep", 0600);
    } else {
      fs::remove_all(stage / "share" / deep.substr(0, 60));
    }
    std::string archive = tmp / (format + ".tar.gz");
    auto r = t::Run({"tar", "--format=" + format, "--sort=name", "-czf", archive, "-C", stage.string(), "."});
    ASSERT_EQ(r.status, 0) << r.err;

    t::TempDir dir;
    std::string inst = dir / "inst";
    fs::create_directories(inst + "/bin");
    t::WriteFile(inst + "/bin/orvidel", "the old program\n", 0755);
    t::LogCapture log;
    base::Logger logger(log);
    InstallOutcome out = unpackAndInstallUpdate(archive, inst, logger);
    ASSERT_FALSE(out.err) << out.err.message() << "\n" << log.Text();

    EXPECT_EQ(t::ReadFile(inst + "/bin/orvidel"), "the new program\n");
    EXPECT_EQ(t::FileMode(inst + "/bin/orvidel"), 0755);
    EXPECT_EQ(t::ReadFile(inst + "/bin/orvidel.update-backup"), "the old program\n");
    EXPECT_EQ(t::FileMode(inst + "/bin/setuid-helper"), 04755);
    EXPECT_EQ(t::ReadFile(inst + "/share/readme.txt"), std::string(5000, 'r'));
    if (longNames) {
      EXPECT_EQ(t::ReadFile(inst + "/" + longFile), "deep");
      EXPECT_EQ(t::FileMode(inst + "/" + longFile), 0600);
    }
    // Links are no files to install: logged by their type byte and left out.
    EXPECT_FALSE(fs::exists(fs::symlink_status(inst + "/share/link")));
    EXPECT_EQ(log.Count("[main] Unsupported file type 50"), 1u);
    EXPECT_EQ(log.Count("[main] Unsupported file type 49"), 1u);
    EXPECT_FALSE(fs::exists(inst + "/bin/zz-hard"));
    // GNU tar's first entry is "./", which has no line.
    EXPECT_EQ(log.Find("Extracting './'"), -1);
    EXPECT_GE(log.Find("[main] Extracting './bin/' to '" + inst + "/bin'"), 0) << log.Text();
    EXPECT_THAT(log.Lines(), Contains("[main]   mode: urwxr-xr-x"));
    // Only PAX records carry fractions of a second.
    bool fraction = false;
    for (const auto& l : log.Lines())
      if (l.rfind("[main]   modtime: ", 0) == 0 && l.find('.') != std::string::npos) fraction = true;
    EXPECT_EQ(fraction, format == "pax");
  }
}

}  // namespace
}  // namespace orvidel::update
