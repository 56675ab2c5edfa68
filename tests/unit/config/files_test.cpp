/*
 * Exercises the internal helpers that look for, read, create and write files across an ordered
 * list of directories, where an absolute name skips the list. The tests pin the search order, that
 * a found path is used as it stands even when it is a directory, that creating a new file never
 * reuses a planted file or link, the modes of new files and directories under different umasks,
 * and the exact failure texts. FilesTest supplies two directories under the temporary tree that
 * exist only once a test creates them.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "fixture.h"

namespace orvidel::config {
namespace {

using internal::FindFile;
using internal::FindOrNewFile;
using internal::NewFile;
using internal::ReadFile;
using internal::WriteFile;

class FilesTest : public SettingsTest {
 protected:
  // Neither directory exists until a test makes it, which lets each test decide which candidates
  // the search can hit.
  std::string d1 = tmp / "one", d2 = tmp / "two";
  PathList both{d1, d2};
};

// An absolute name counts as found even when missing, and FindOrNewFile hands it back without
// creating the file or its parent; only ReadFile reports the absence, as an open error.
TEST_F(FilesTest, AbsoluteNamesAreTakenAsTheyStand) {
  std::string missing = tmp / "missing/file";
  EXPECT_TRUE(FindFile({}, missing).found);
  EXPECT_EQ(FindFile({}, missing).path, missing);
  auto r = FindOrNewFile(both, missing, 0600);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, missing);
  EXPECT_FALSE(orvidel::testing::Exists(missing));
  EXPECT_FALSE(orvidel::testing::Exists(tmp / "missing"));
  auto read = ReadFile(both, missing);
  EXPECT_EQ(read.error().message(), "open " + missing + ": no such file or directory");
}

// Only d2 holds f at first, so the missing d1 is passed over; once d1/f exists, even as a
// directory, d1 wins because the list is searched in order.
TEST_F(FilesTest, SearchOrder) {
  ASSERT_EQ(::mkdir(d2.c_str(), 0755), 0);
  Write(d2 + "/f", "two");
  EXPECT_EQ(FindFile(both, "f").path, d2 + "/f");
  auto read = ReadFile(both, "f");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->contents, "two");
  EXPECT_EQ(read->path, d2 + "/f");
  // A directory at the candidate counts as found.
  ASSERT_EQ(::mkdir(d1.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d1 + "/f").c_str(), 0755), 0);
  EXPECT_EQ(FindFile(both, "f").path, d1 + "/f");
  EXPECT_EQ(FindOrNewFile(both, "f", 0600).value_or(""), d1 + "/f");
  // ReadFile does not go on past a found directory; the read itself fails.
  EXPECT_EQ(ReadFile(both, "f").error().message(), "read " + d1 + "/f: is a directory");
}

// Each case plants something at d1/name before NewFile runs, and NewFile must pass over it and
// create the file in d2, leaving the planted file's contents alone and never writing through the
// link to tmp/victim.
TEST_F(FilesTest, NewFileNeverOpensWhatIsAlreadyThere) {
  ASSERT_EQ(::mkdir(d1.c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
  };
  const std::vector<Case> cases = {
      {"a file appeared", [](const std::string& p) { orvidel::testing::WriteFile(p, "theirs"); }},
      {"a link was planted",
       [this](const std::string& p) { ASSERT_EQ(::symlink((tmp / "victim").c_str(), p.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    // The case's index in the vector names it, giving new-0 and new-1.
    std::string name = "new-" + std::to_string(&c - cases.data());
    c.plant(d1 + "/" + name);
    auto r = NewFile(both, name, 0600);
    EXPECT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r.value_or(""), d2 + "/" + name) << c.name;
  }
  EXPECT_EQ(Read(d1 + "/new-0"), "theirs");
  EXPECT_FALSE(orvidel::testing::Exists(tmp / "victim"));
}

// A file gets the requested mode masked by the umask, so 0644 under 077 gives 0600, and the
// directories created on the way match 0777 under the same umask, 0755 or 0700.
TEST_F(FilesTest, ModesFollowTheUmask) {
  struct Case {
    mode_t umask;
    int mode, file_mode, dir_mode;
  };
  const std::vector<Case> cases = {
      {022, 0600, 0600, 0755},
      {022, 0644, 0644, 0755},
      {077, 0644, 0600, 0700},
      {077, 0600, 0600, 0700},
  };
  for (const auto& c : cases) {
    // The directory is two levels down and absent, so NewFile must create both levels before the
    // file.
    std::string dir = tmp / ("m" + std::to_string(&c - cases.data())) + "/sub";
    ScopedUmask mask(c.umask);
    auto created = NewFile({dir}, "f", c.mode);
    ASSERT_TRUE(created.ok()) << created.error().message();
    EXPECT_EQ(orvidel::testing::FileMode(*created), c.file_mode);
    EXPECT_EQ(orvidel::testing::FileMode(dir), c.dir_mode);
    auto written = WriteFile({dir}, "w", "data", c.mode);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(orvidel::testing::FileMode(*written), c.file_mode);
  }
  // An existing file keeps its mode.
  std::string kept = tmp / "kept";
  // The chmod that follows makes the mode exactly 0640 whatever the umask applied to Write.
  Write(kept, "old", 0640);
  ::chmod(kept.c_str(), 0640);
  ASSERT_TRUE(WriteFile({}, kept, "new", 0600).ok());
  EXPECT_EQ(orvidel::testing::FileMode(kept), 0640);
  EXPECT_EQ(Read(kept), "new");
}

// A found path is final: when it cannot be opened for writing, WriteFile fails instead of trying
// d2.
TEST_F(FilesTest, WriteFileUsesAFoundFileWithoutFallingBack) {
  ASSERT_EQ(::mkdir(d1.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d1 + "/f").c_str(), 0755), 0);  // found, but cannot be written
  auto r = WriteFile(both, "f", "x", 0600);
  EXPECT_EQ(r.error().message(), "open " + d1 + "/f: is a directory");
  EXPECT_FALSE(orvidel::testing::Exists(d2 + "/f"));

  // Not found: the first directory that works.
  auto g = WriteFile({"/proc/none-here", d2}, "g", "y", 0600);
  EXPECT_TRUE(g.ok());
  EXPECT_EQ(g.value_or(""), d2 + "/g");
  EXPECT_EQ(Read(d2 + "/g"), "y");
  // An absolute name gets its directories.
  auto abs = WriteFile({}, tmp / "deep/er/h", "z", 0600);
  EXPECT_TRUE(abs.ok());
  EXPECT_EQ(Read(tmp / "deep/er/h"), "z");
  // Under /proc the missing parent cannot be made, and the text names the directory mkdir failed
  // on.
  EXPECT_EQ(WriteFile({}, "/proc/none-here/h", "z", 0600).error().message(),
            "mkdir /proc/none-here: no such file or directory");
}

// NewFile joins the tried directories with ", ", while ReadFile and WriteFile join them with ";";
// an empty list leaves nothing after the text's final space.
TEST_F(FilesTest, FailureTexts) {
  const PathList bad = {"/proc/none-1", "/proc/none-2"};
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {NewFile({}, "f", 0600).error().message(), "could not create new file 'f' in directories: "},
      {NewFile(bad, "f", 0600).error().message(),
       "could not create new file 'f' in directories: /proc/none-1, /proc/none-2"},
      {ReadFile({}, "f").error().message(), "could not find file f. Searched in "},
      {ReadFile(bad, "f").error().message(), "could not find file f. Searched in /proc/none-1;/proc/none-2"},
      {WriteFile({}, "f", "", 0600).error().message(), "could not write file f. Tried in "},
      {WriteFile(bad, "f", "", 0600).error().message(),
       "could not write file f. Tried in /proc/none-1;/proc/none-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_FALSE(FindFile({}, "f").found);
  Write(tmp / "plain", "");
  // A plain file where a directory is wanted fails with not a directory.
  EXPECT_EQ(internal::MkdirAll(tmp / "plain", 0777).message(),
            "mkdir " + tmp / "plain" + ": not a directory");
  // The nearest ancestor that exists is what the failure names.
  EXPECT_EQ(internal::MkdirAll(tmp / "plain/x/y", 0777).message(),
            "mkdir " + tmp / "plain" + ": not a directory");
}

// The data-file helpers resolve against the started DataPaths, here only tmp/data; a 0600 request
// must leave no group or other bits on the written file.
TEST_F(FilesTest, DataFileForms) {
  ASSERT_FALSE(Start().err);
  auto status = FindOrNewDataFile("openvpn.status", 0600);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(status.value_or(""), tmp / "data/openvpn.status");
  auto pw = WriteDataFile("management.pw", "secret\n", 0600);
  ASSERT_TRUE(pw.ok());
  EXPECT_EQ(Read(tmp / "data/management.pw"), "secret\n");
  EXPECT_EQ(orvidel::testing::FileMode(*pw) & 077, 0);
}

}  // namespace
}  // namespace orvidel::config
