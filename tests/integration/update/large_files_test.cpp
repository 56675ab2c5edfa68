// The signature check of large update files, signed by the real minisign: its memory does not grow with
// the archive, and a signature file far larger than any that minisign writes is refused without being read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/support.h"
#include "update/signature.h"

namespace orvidel::update {
namespace {

namespace t = orvidel::testing;
namespace fs = std::filesystem;

std::string TestKey() {
  std::string pub = t::ReadFile(t::UpdateFixture("test.pub"));
  std::size_t at = pub.find('\n') + 1;
  return pub.substr(at, pub.find('\n', at) - at);
}

class LargeUpdateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::HaveCommand("minisign")) GTEST_SKIP() << "no minisign";
  }

  // A file of the size that holds nothing (the file system keeps it sparse), with a byte at its end, signed
  // for version 1.2.3 with the minisign options given.
  void Make(int64_t size, std::vector<std::string> options = {}) {
    t::WriteFile(archive, "");
    fs::resize_file(archive, static_cast<std::uintmax_t>(size - 1));
    std::FILE* f = std::fopen(archive.c_str(), "ab");
    ASSERT_TRUE(f);
    std::fputc('!', f);
    std::fclose(f);
    std::vector<std::string> argv = {"minisign", "-S",           "-s", t::UpdateFixture("test.key"),
                                     "-m",       archive,        "-x", signature,
                                     "-t",       "version:1.2.3"};
    argv.insert(argv.end(), options.begin(), options.end());
    t::RunOptions o;
    o.timeout = std::chrono::seconds(120);
    auto r = t::Run(argv, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  t::TempDir tmp;
  const std::string archive = tmp / "orvidel.tar.gz";
  const std::string signature = tmp / "orvidel.tar.gz.minisig";
};

TEST_F(LargeUpdateFiles, APrehashedCheckNeedsNoMemoryThatGrowsWithTheArchive) {
  Make(int64_t{256} << 20);
  t::PeakResident peak;
  auto v = validateUpdateFiles(archive, signature, TestKey());
  const long grown = peak.GrowthKiB();
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->String(), "1.2.3");
  EXPECT_LT(grown, 16 * 1024) << "the peak grew by " << grown << " KiB for an archive of 256 MiB";

  // The same archive one byte longer no longer matches.
  std::FILE* f = std::fopen(archive.c_str(), "ab");
  ASSERT_TRUE(f);
  std::fputc('!', f);
  std::fclose(f);
  auto changed = validateUpdateFiles(archive, signature, TestKey());
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(), "Invalid signature");
}

TEST_F(LargeUpdateFiles, ALegacySignatureOverALargeArchiveVerifies) {
  Make(int64_t{64} << 20, {"-l"});
  ASSERT_THAT(t::ReadFile(signature), ::testing::HasSubstr("\nRW")) << "not a legacy signature";
  auto v = validateUpdateFiles(archive, signature, TestKey());
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->String(), "1.2.3");
}

TEST_F(LargeUpdateFiles, ASignatureFileFarLargerThanMinisignWritesIsRefusedUnread) {
  Make(4096);
  // A real signature, then 100 MB of what the fourth line may hold.
  fs::resize_file(signature, fs::file_size(signature) + 100'000'000);
  t::PeakResident peak;
  auto v = validateUpdateFiles(archive, signature, TestKey());
  const long grown = peak.GrowthKiB();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "read " + signature + ": larger than 65536 bytes");
  EXPECT_LT(grown, 4 * 1024) << "the peak grew by " << grown << " KiB";
}

}  // namespace
}  // namespace orvidel::update
