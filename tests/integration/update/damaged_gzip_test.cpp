// Update archives written by GNU tar and gzip, damaged after they were made and then signed by minisign:
// the signature holds, since it covers the damaged bytes, but the gzip stream's own check fails (the CRC-32
// and the length in the trailer of each member). GNU tar pads its archive past the end marker, so the
// trailer lies beyond the last byte that extraction needs; the update must still read it, and a mismatch
// fails the installation, which is rolled back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/support.h"
#include "update/update.h"

namespace orvidel::update {
namespace {

namespace t = orvidel::testing;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string TestKey() {
  std::string pub = t::ReadFile(t::UpdateFixture("test.pub"));
  std::size_t at = pub.find('\n') + 1;
  return pub.substr(at, pub.find('\n', at) - at);
}

class DamagedGzip : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"tar", "gzip", "minisign", "head"})
      if (!t::HaveCommand(tool)) GTEST_SKIP() << "no " << tool;
    fs::create_directories(stage + "/bin");
    // Random bytes do not compress: gzip stores them as they are, so a byte flipped among them still
    // decodes, only to a different program, and only the CRC can tell.
    auto random = t::Run({"head", "-c", "300000", "/dev/urandom"});
    ASSERT_EQ(random.status, 0);
    newProgram = random.out;
    t::WriteFile(stage + "/bin/orvidel", newProgram, 0755);
    fs::create_directories(inst + "/bin");
    t::WriteFile(inst + "/bin/orvidel", "the running program", 0755);
    fs::create_directories(temps);
  }

  // The staged tree as GNU tar writes it, uncompressed: its end marker and padding to a 10 KiB record.
  std::string Tar() {
    auto r = t::Run({"tar", "--format=gnu", "-cf", "-", "-C", stage, "bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::string Gzip(const std::string& data) {
    t::RunOptions o;
    o.input = data;
    auto r = t::Run({"gzip", "-c", "-n"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // What gzip -t says of the bytes.
  std::string GzipTest(const std::string& bytes) {
    t::WriteFile(tmp / "probe.gz", bytes);
    auto r = t::Run({"gzip", "-t", tmp / "probe.gz"});
    return r.out + r.err;
  }

  // Signs the archive for version 1.2.3 and runs the update with it.
  base::Error Update(const std::string& archive, const base::Logger& logger) {
    const std::string file = tmp / "orvidel.tar.gz";
    t::WriteFile(file, archive);
    auto s = t::Run({"minisign", "-S", "-s", t::UpdateFixture("test.key"), "-m", file, "-x",
                     file + ".minisig", "-t", "version:1.2.3"});
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    UpdateRun run;
    run.logger = &logger;
    run.offered = base::SemVer::Parse("1.2.3").value();
    run.installDir = inst;
    run.publicKey = TestKey();
    run.tempRoot = temps;
    run.download = [file](const std::string& dir) {
      UpdateFiles f;
      f.archive = dir + "/orvidel.tar.gz";
      fs::copy_file(file, f.archive);
      f.signature = dir + "/orvidel.tar.gz.minisig";
      fs::copy_file(file + ".minisig", f.signature);
      return f;
    };
    // What these archives install is no program; the start check has tests of its own.
    run.checkStart = [] { return base::Error(); };
    return downloadAndInstallUpdate(run);
  }

  t::TempDir tmp;
  const std::string stage = tmp / "stage";
  const std::string inst = tmp / "inst";
  const std::string temps = tmp / "temps";
  std::string newProgram;
};

TEST_F(DamagedGzip, AnIntactArchiveOfOneOrTwoMembersInstalls) {
  const std::string tar = Tar();
  // Split right behind the end marker: the second member holds only the record's padding.
  const std::size_t split = 512 + ((newProgram.size() + 511) / 512) * 512 + 512 + 1024;
  ASSERT_LT(split, tar.size());
  for (const std::string& archive : {Gzip(tar), Gzip(tar.substr(0, split)) + Gzip(tar.substr(split))}) {
    fs::remove(inst + "/bin/orvidel.update-backup");
    t::WriteFile(inst + "/bin/orvidel", "the running program", 0755);
    t::LogCapture log;
    base::Logger logger(log);
    base::Error err = Update(archive, logger);
    EXPECT_FALSE(err) << err.message() << "\n" << log.Text();
    EXPECT_TRUE(t::ReadFile(inst + "/bin/orvidel") == newProgram) << "not the new program";
  }
}

TEST_F(DamagedGzip, AStreamThatFailsItsOwnCheckIsRolledBack) {
  const std::string tar = Tar();
  const std::string good = Gzip(tar);
  const std::size_t split = 512 + ((newProgram.size() + 511) / 512) * 512 + 512 + 1024;
  const std::string first = Gzip(tar.substr(0, split)), second = Gzip(tar.substr(split));
  auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x20);
    return s;
  };
  // A byte of the stored program: the first offset past the middle whose flip gzip still decodes.
  std::string inData;
  for (std::size_t at = good.size() / 2; at < good.size() / 2 + 64 && inData.empty(); ++at) {
    std::string s = flip(good, at);
    if (GzipTest(s).find("crc error") != std::string::npos) inData = s;
  }
  ASSERT_FALSE(inData.empty()) << "no flip in the data that only the CRC finds";

  struct Case {
    const char* what;
    std::string archive;
    std::string err;
  } cases[] = {
      {"a byte of the compressed data", inData, "gzip: incorrect data check"},
      {"the CRC in the trailer", flip(good, good.size() - 8), "gzip: incorrect data check"},
      {"the length in the trailer", flip(good, good.size() - 4), "gzip: incorrect length check"},
      {"the CRC of a second member after the end marker", first + flip(second, second.size() - 8),
       "gzip: incorrect data check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_THAT(GzipTest(c.archive), HasSubstr(" error")) << "gzip -t finds no fault";
    fs::remove(inst + "/bin/orvidel.update-backup");
    t::WriteFile(inst + "/bin/orvidel", "the running program", 0755);
    t::LogCapture log;
    base::Logger logger(log);
    base::Error err = Update(c.archive, logger);
    EXPECT_EQ(err.message(), "error reading tar header: " + c.err + ", installation rolled back")
        << log.Text();
    EXPECT_TRUE(t::ReadFile(inst + "/bin/orvidel") == "the running program") << "not the running program";
    EXPECT_GE(log.Find("[main] Rolling back installed files"), 0) << log.Text();
  }
}

}  // namespace
}  // namespace orvidel::update
