/*
 * Tests unpackAndInstallUpdate and rollbackInstalledFiles against real temporary directories,
 * comparing exact log lines captured through a LogCapture. The Install fixture pins TZ to UTC and
 * the umask to 022, and creates an inst directory beside the archive path. An install returns an
 * InstallOutcome: an error plus, once extraction has started, the list of InstalledFile records
 * that rollbackInstalledFiles walks from last to first, restoring backups and removing added
 * files. Tests cover modes and times, skipped entry types, names and symbolic links leading
 * outside, failures before, during and after extraction, memory and disk exhaustion, and escaping
 * of names in logs. Several run under both Resolver kinds.
 */
#include "update/install.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <new>

#include "support/log_capture.h"
#include "support/support.h"
#include "tar_builder.h"

namespace orvidel::update {
namespace {

namespace t = orvidel::testing;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using updatetest::Header;
using updatetest::TarBuilder;

// Six lines for every entry; modtime 1700000000 in UTC.
std::vector<std::string> EntryLines(const std::string& name, const std::string& target,
                                    const std::string& base, int64_t size, const std::string& mode,
                                    bool dir) {
  // The modtime line only matches while TZ is UTC and the entry keeps the builder's default mtime.
  // The mode argument is the string the log shows, not an octal number.
  return {"[main] Extracting '" + name + "' to '" + target + "'",
          "[main]   name: " + base,
          "[main]   size: " + std::to_string(size),
          "[main]   mode: " + mode,
          "[main]   modtime: 2023-11-14 22:13:20 +0000 UTC",
          std::string("[main]   is_dir: ") + (dir ? "true" : "false")};
}

// Returns 0 instead of an error when stat fails. The expected InstalledFile records use it with
// InodeOf to name the directory a file went into.
dev_t DeviceOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Like DeviceOf, gives 0 on a stat failure. Device and inode together identify the directory as it
// was at install time.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Flattens the groups in order, so a test can mix EntryLines blocks with single expected lines.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Member order matters: inst and archive are built from tmp, and logger from capture, so tmp and
// capture must be declared first.
class Install : public ::testing::Test {
 protected:
  // TZ=UTC makes the logged modtimes match EntryLines. The umask is fixed because tests check the
  // modes of created files, for example 0666 landing as 0644.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The previous mask is kept so that TearDown can restore it for later tests in the same
    // process.
    old_umask_ = ::umask(022);
    ::mkdir(inst.c_str(), 0755);
  }
  void TearDown() override { ::umask(old_umask_); }

  // Run gzips a built archive, and RunBytes takes raw, possibly broken, gzip bytes. Both overwrite
  // the same archive path and install into the same inst.
  InstallOutcome Run(const TarBuilder& tar) { return RunBytes(tar.Gz()); }
  InstallOutcome RunBytes(const std::string& bytes) {
    t::WriteFile(archive, bytes);
    return unpackAndInstallUpdate(archive, inst, logger);
  }
  std::vector<std::string> Lines() const { return capture.Lines(); }
  // Joins with a plain slash and no normalisation, the same form the installer uses in its log
  // lines and error messages.
  std::string In(const std::string& rel) const { return inst + "/" + rel; }

  t::TempDir tmp;
  const std::string inst = tmp / "inst";
  const std::string archive = tmp / "update.tar.gz";
  t::LogCapture capture;
  base::Logger logger{capture};
  mode_t old_umask_ = 0;
};

TEST_F(Install, ReplacedFilesMoveAsideAndEveryEntryIsLogged) {
  ::mkdir(In("bin").c_str(), 0700);
  t::WriteFile(In("bin/orvidel"), "old", 0755);
  // An earlier backup already holds the name. As the expected log shows, the run deletes it before
  // renaming the current file to that name.
  t::WriteFile(In("bin/orvidel.update-backup"), "older", 0755);
  InstallOutcome out = Run(TarBuilder()
                               .Entry({.name = "./", .type = '5', .mode = 0755})
                               .Entry({.name = "bin/", .type = '5', .mode = 0755})
                               .Entry({.name = "bin/orvidel", .mode = 0755}, "new")
                               .Entry({.name = "./share/", .type = '5', .mode = 0750})
                               .Entry({.name = "./share/notes.txt", .mode = 0666}, "added")
                               .End());
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_TRUE(out.installedFiles);
  // The third field tells whether an old file existed: notes.txt had none, yet its backup name is
  // still filled in. The last two fields are the device and inode of the parent directory.
  EXPECT_THAT(*out.installedFiles,
              ElementsAre(InstalledFile{In("bin/orvidel"), In("bin/orvidel.update-backup"), true, true,
                                        DeviceOf(In("bin")), InodeOf(In("bin"))},
                          InstalledFile{In("share/notes.txt"), In("share/notes.txt.update-backup"), false,
                                        true, DeviceOf(In("share")), InodeOf(In("share"))}));
  EXPECT_EQ(t::ReadFile(In("bin/orvidel")), "new");
  EXPECT_EQ(t::FileMode(In("bin/orvidel")), 0755);
  EXPECT_EQ(t::ReadFile(In("bin/orvidel.update-backup")), "old");
  // An existing directory stays as it was; a new one gets the entry's mode under the creation mask.
  EXPECT_EQ(t::FileMode(In("bin")), 0700);
  EXPECT_EQ(t::FileMode(In("share")), 0750);
  // The entry asked for 0666, and umask 022 clears group and other write, giving 0644.
  // bin/orvidel's 0755 has no such bits, so it is unchanged.
  EXPECT_EQ(t::FileMode(In("share/notes.txt")), 0644);
  EXPECT_FALSE(t::Exists(In("share/notes.txt.update-backup")));
  // "./" has no lines at all.
  EXPECT_EQ(
      Lines(),
      Concat({
          EntryLines("bin/", In("bin"), "bin", 0, "drwxr-xr-x", true),
          EntryLines("bin/orvidel", In("bin/orvidel"), "orvidel", 3, "-rwxr-xr-x", false),
          {"[main] Deleting existing backup file: " + In("bin/orvidel.update-backup"),
           "[main] Renaming existing file " + In("bin/orvidel") + " to " + In("bin/orvidel.update-backup")},
          EntryLines("./share/", In("share"), "share", 0, "drwxr-x---", true),
          EntryLines("./share/notes.txt", In("share/notes.txt"), "notes.txt", 5, "-rw-rw-rw-", false),
      }));
}

TEST_F(Install, ModeBitsAndTimesAsTheyShowAndLand) {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  // The TZ string is Central European time, with summer time from the last Sunday of March to the
  // last Sunday of October. So the July mtime shows +0200 CEST and the November one +0100 CET. The
  // pax header gives the next entry a fractional mtime, logged with only its significant digits.
  InstallOutcome out = Run(TarBuilder()
                               .Entry({.name = "suid", .mode = 04755, .mtime = 1690000000}, "x")
                               .Entry({.name = "sticky/", .type = '5', .mode = 01777})
                               .Pax('x', {{"mtime", "1700000000.250000000"}})
                               .Entry({.name = "fraction", .mode = 0600})
                               .End());
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(t::FileMode(In("suid")), 04755);
  auto lines = Lines();
  // Setuid shows as a leading u and the sticky directory as dt, ahead of the rwx letters.
  EXPECT_THAT(lines, ::testing::Contains("[main]   mode: urwxr-xr-x"));
  // 1690000000 is 04:26:40 UTC, two hours earlier than shown.
  EXPECT_THAT(lines, ::testing::Contains("[main]   modtime: 2023-07-22 06:26:40 +0200 CEST"));
  EXPECT_THAT(lines, ::testing::Contains("[main]   mode: dtrwxrwxrwx"));
  EXPECT_THAT(lines, ::testing::Contains("[main]   modtime: 2023-11-14 23:13:20.25 +0100 CET"));
}

TEST_F(Install, TypesThatAreNotFilesOrDirectoriesAreLoggedAndSkipped) {
  char ext[512] = {};
  // type is the header's type byte as a number ('2' gives 50, 'Z' gives 90). size is what the log
  // reports: the content length for entries with data and 0 for links and devices.
  struct Case {
    const char* what;
    TarBuilder entry;
    int64_t size;
    std::string mode;
    int type;  // the byte logged
  } cases[] = {
      {"symbolic link",
       TarBuilder().Entry({.name = "odd", .type = '2', .mode = 0777, .linkname = "/etc/passwd"}), 0,
       "Lrwxrwxrwx", 50},
      {"hard link", TarBuilder().Entry({.name = "odd", .type = '1', .linkname = "after"}), 0, "-rw-r--r--",
       49},
      {"character device", TarBuilder().Entry({.name = "odd", .type = '3'}), 0, "Dcrw-r--r--", 51},
      {"block device", TarBuilder().Entry({.name = "odd", .type = '4'}), 0, "Drw-r--r--", 52},
      {"FIFO", TarBuilder().Entry({.name = "odd", .type = '6'}), 0, "prw-r--r--", 54},
      {"contiguous file", TarBuilder().Entry({.name = "odd", .type = '7'}, "data"), 4, "-rw-r--r--", 55},
      {"an unknown letter with content", TarBuilder().Entry({.name = "odd", .type = 'Z'}, "zzz"), 3,
       "-rw-r--r--", 90},
      {"a vendor extension", TarBuilder().Entry({.name = "odd", .type = 'X'}, "xxx"), 3, "-rw-r--r--", 88},
      {"GNU sparse file with an extension block",
       TarBuilder()
           .Entry({.name = "odd", .type = 'S', .size = 3, .magic = Header::kGnu, .raw = {{482, "\x01"}}})
           .Raw(std::string(ext, 512))
           .Data("sss"),
       3, "-rw-r--r--", 83},
  };
  for (auto& c : cases) {
    t::TempDir tmp2;
    std::string dir = tmp2 / "inst";
    ::mkdir(dir.c_str(), 0755);
    t::LogCapture log;
    base::Logger lg(log);
    // Appending a normal file after the odd entry shows that skipping it also consumes its data,
    // including the GNU extension block, and the archive goes on.
    t::WriteFile(tmp2 / "a.tar.gz", c.entry.Entry({.name = "after"}, "after").End().Gz());
    InstallOutcome out = unpackAndInstallUpdate(tmp2 / "a.tar.gz", dir, lg);
    EXPECT_FALSE(out.err) << c.what << ": " << out.err.message();
    std::vector<std::string> lines = log.Lines();
    // Only the first seven lines are compared: the six entry lines and the unsupported-type line.
    // Lines for 'after' follow them.
    ASSERT_GE(lines.size(), 7u) << c.what;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7),
              Concat({EntryLines("odd", dir + "/odd", "odd", c.size, c.mode, false),
                      {"[main] Unsupported file type " + std::to_string(c.type)}}))
        << c.what;
    // symlink_status checks the path itself, so even a dangling link left at odd would fail this.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/odd"))) << c.what;
    EXPECT_EQ(t::ReadFile(dir + "/after"), "after") << c.what;
  }
}

TEST_F(Install, TheOldRegularTypeIsAFileOrWithASlashADirectory) {
  // The type '\0' with a trailing slash must become a directory, and without one a file, even
  // under a V7 header.
  InstallOutcome out = Run(TarBuilder()
                               .Pax('g', {{"comment", "made elsewhere"}})
                               .Entry({.name = "d/", .type = '\0', .mode = 0755})
                               .Entry({.name = "d/f", .type = '\0', .magic = Header::kV7}, "v7")
                               .End());
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_TRUE(fs::is_directory(In("d")));
  EXPECT_EQ(t::ReadFile(In("d/f")), "v7");
  auto lines = Lines();
  // The global header is no entry: the first lines are the directory's.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[main] Extracting 'd/' to '" + In("d") + "'");
  // One is_dir line and no Unsupported line show that d/ was taken as a directory and d/f as a
  // file.
  EXPECT_EQ(capture.Count("is_dir: true"), 1u);
  EXPECT_EQ(capture.Count("Unsupported"), 0u);
}

TEST_F(Install, NothingIsWrittenOutsideTheInstallDirectory) {
  // An empty err means the archive installs, and the content x must then appear at lands below the
  // install directory. Otherwise err is the quoted entry name that starts the expected refusal.
  struct Case {
    const char* what;
    TarBuilder tar;
    std::string err;  // empty: installs
    std::string lands;
  } cases[] = {
      {"a name leading up and out", TarBuilder().Entry({.name = "../evil"}, "x"), "entry \"../evil\"", ""},
      {"a name that climbs back out", TarBuilder().Entry({.name = "a/../../evil"}, "x"),
       "entry \"a/../../evil\"", ""},
      {"a directory above", TarBuilder().Entry({.name = "../up/", .type = '5'}), "entry \"../up/\"", ""},
      {"the directory itself as a file", TarBuilder().Entry({.name = "."}, "x"), "entry \".\"", ""},
      {"a file that names the directory itself", TarBuilder().Entry({.name = "x/.."}, "x"), "entry \"x/..\"",
       ""},
      {"an absolute name lands below",
       TarBuilder().Entry({.name = "/abs/", .type = '5'}).Entry({.name = "/abs/f"}, "x"), "", "abs/f"},
      {"the directory itself as a directory",
       TarBuilder().Entry({.name = ".", .type = '5'}).Entry({.name = "f"}, "x"), "", "f"},
  };
  for (auto& c : cases) {
    t::TempDir tmp2;
    std::string dir = tmp2 / "inst";
    ::mkdir(dir.c_str(), 0755);
    t::LogCapture log;
    base::Logger lg(log);
    t::WriteFile(tmp2 / "a.tar.gz", c.tar.End().Gz());
    InstallOutcome out = unpackAndInstallUpdate(tmp2 / "a.tar.gz", dir, lg);
    std::vector<std::string> outside;
    // Listing the temporary root catches anything created next to inst, such as evil or up from a
    // name that climbs out.
    for (const auto& e : fs::directory_iterator(tmp2.path())) outside.push_back(e.path().filename());
    std::sort(outside.begin(), outside.end());
    EXPECT_EQ(outside, (std::vector<std::string>{"a.tar.gz", "inst"})) << c.what;
    if (c.err.empty()) {
      EXPECT_FALSE(out.err) << c.what << ": " << out.err.message();
      EXPECT_EQ(t::ReadFile(dir + "/" + c.lands), "x") << c.what;
      continue;
    }
    // A refused name fails before anything is extracted. The record list exists but is empty, no
    // Extracting line is logged, and inst stays empty. x/.. is refused because it resolves to the
    // install directory itself, while . as a directory is accepted.
    EXPECT_EQ(out.err.message(), c.err + " is not inside the install directory") << c.what;
    ASSERT_TRUE(out.installedFiles) << c.what;
    EXPECT_TRUE(out.installedFiles->empty()) << c.what;
    EXPECT_EQ(log.Find("Extracting"), -1) << c.what;
    EXPECT_TRUE(fs::is_empty(dir)) << c.what;
  }
}

TEST_F(Install, SymbolicLinksThatLeadOutOfTheInstallDirectoryAreNeverFollowed) {
  t::TempDir elsewhere;
  // Three ways out: a link to another temporary directory, a relative link climbing through the
  // parent, and a dangling link whose target lies outside. to-dangling adds a second hop to the
  // dangling one.
  fs::create_directory_symlink(elsewhere.path(), In("linked"));
  fs::create_directory_symlink("../" + fs::path(elsewhere.path()).filename().string(), In("climbing"));
  fs::create_symlink(elsewhere / "planted", In("dangling"));
  fs::create_symlink("dangling", In("to-dangling"));
  struct Case {
    const char* what;
    TarBuilder tar;
    std::string err;
  } cases[] = {
      {"a file in a linked directory", TarBuilder().Entry({.name = "linked/f"}, "x"),
       "error creating file: open " + In("linked/f") + ": too many levels of symbolic links"},
      {"a directory below a linked one", TarBuilder().Entry({.name = "linked/sub/", .type = '5'}),
       "error creating dir: mkdir " + In("linked") + ": too many levels of symbolic links"},
      {"a file below a relative link that climbs out", TarBuilder().Entry({.name = "climbing/f"}, "x"),
       "error creating file: open " + In("climbing/f") + ": too many levels of symbolic links"},
      {"a file over a dangling link", TarBuilder().Entry({.name = "dangling"}, "x"),
       "error creating file: open " + In("dangling") + ": too many levels of symbolic links"},
      {"a file over a link to a dangling link", TarBuilder().Entry({.name = "to-dangling"}, "x"),
       "error creating file: open " + In("to-dangling") + ": too many levels of symbolic links"},
  };
  // Both resolvers must refuse every case with the same message, the system's text for ELOOP. The
  // rollback of whatever was recorded must succeed, with elsewhere still empty.
  for (Resolver how : {Resolver::kKernel, Resolver::kOwn}) {
    for (auto& c : cases) {
      t::WriteFile(archive, c.tar.End().Gz());
      InstallOutcome out = unpackAndInstallUpdate(archive, inst, logger, how);
      EXPECT_EQ(out.err.message(), c.err) << c.what;
      EXPECT_TRUE(fs::is_empty(elsewhere.path())) << c.what;
      ASSERT_TRUE(out.installedFiles);
      EXPECT_FALSE(rollbackInstalledFiles(*out.installedFiles, inst, logger, how)) << c.what;
      EXPECT_TRUE(fs::is_empty(elsewhere.path())) << c.what;
    }
  }
  // The installation directory itself may be reached through a link.
  fs::create_directory_symlink(inst, tmp / "via-link");
  t::WriteFile(archive, TarBuilder().Entry({.name = "f"}, "through").End().Gz());
  // Only the path below the install directory is checked, so a link naming the install directory
  // itself is followed.
  InstallOutcome out = unpackAndInstallUpdate(archive, tmp / "via-link", logger);
  EXPECT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(t::ReadFile(In("f")), "through");
}

TEST_F(Install, SymbolicLinksToDirectoriesInsideAreFollowedAndLinksInThePlaceOfFilesReplaced) {
  for (Resolver how : {Resolver::kKernel, Resolver::kOwn}) {
    fs::remove_all(inst);
    fs::create_directories(In("releases/1.1/bin"));
    fs::create_directories(In("data"));
    t::WriteFile(In("releases/1.1/bin/orvidel"), "running", 0755);
    // bin points into a release and data/current climbs back into releases. Both stay inside inst,
    // so writing through them is allowed.
    fs::create_directory_symlink("releases/1.1/bin", In("bin"));
    fs::create_directory_symlink("../releases/1.1", In("data/current"));
    t::WriteFile(In("data/target"), "what the link names");
    fs::create_symlink("target", In("data/link"));
    InstallOutcome out = Run(TarBuilder()
                                 .Entry({.name = "bin/", .type = '5', .mode = 0755})
                                 .Entry({.name = "bin/orvidel", .mode = 0755}, "new")
                                 .Entry({.name = "data/current/bin/helper"}, "helper")
                                 .Entry({.name = "data/current/share/", .type = '5', .mode = 0755})
                                 .Entry({.name = "data/link"}, "a file now")
                                 .End());
    ASSERT_FALSE(out.err) << out.err.message();
    EXPECT_TRUE(fs::is_symlink(In("bin")));
    EXPECT_EQ(t::ReadFile(In("releases/1.1/bin/orvidel")), "new");
    EXPECT_EQ(t::ReadFile(In("releases/1.1/bin/orvidel.update-backup")), "running");
    EXPECT_EQ(t::ReadFile(In("releases/1.1/bin/helper")), "helper");
    EXPECT_TRUE(fs::is_directory(In("releases/1.1/share")));
    // A link where a file goes is itself the old file: it is kept as the backup, and what it named stays.
    EXPECT_FALSE(fs::is_symlink(In("data/link")));
    EXPECT_EQ(t::ReadFile(In("data/link")), "a file now");
    EXPECT_TRUE(fs::is_symlink(In("data/link.update-backup")));
    EXPECT_EQ(t::ReadFile(In("data/target")), "what the link names");

    // The rollback uses the same resolver as the install. helper had no old file, so it is removed
    // rather than restored, and the link at data/link comes back from its backup.
    ASSERT_FALSE(rollbackInstalledFiles(*out.installedFiles, inst, logger, how));
    EXPECT_EQ(t::ReadFile(In("releases/1.1/bin/orvidel")), "running");
    EXPECT_FALSE(t::Exists(In("releases/1.1/bin/helper")));
    EXPECT_TRUE(fs::is_symlink(In("data/link")));
    EXPECT_EQ(t::ReadFile(In("data/link")), "what the link names");
    EXPECT_FALSE(fs::exists(fs::symlink_status(In("data/link.update-backup"))));
  }
}

TEST_F(Install, FailuresBeforeExtractionTouchNothingAndGiveNoList) {
  t::WriteFile(tmp / "empty.tar.gz", "");
  // plain.tar is a valid tar but not gzip, so the gzip header check rejects it before any entry is
  // read.
  t::WriteFile(tmp / "plain.tar", TarBuilder().Entry({.name = "f"}, "x").End().Tar());
  struct Case {
    const char* what;
    std::string dir, archive, err;
  } cases[] = {
      {"no install directory", "", archive, "no install directory configured"},
      {"a missing install directory", tmp / "missing", archive, "install directory does not exist"},
      {"a missing archive", inst, tmp / "missing.tar.gz",
       "error opening archive file: open " + tmp / "missing.tar.gz" + ": no such file or directory"},
      {"an archive that is not compressed", inst, tmp / "plain.tar",
       "error creating gzip reader: gzip: invalid header"},
      {"an empty archive file", inst, tmp / "empty.tar.gz", "error creating gzip reader: unexpected EOF"},
  };
  for (const auto& c : cases) {
    InstallOutcome out = unpackAndInstallUpdate(c.archive, c.dir, logger);
    EXPECT_EQ(out.err.message(), c.err) << c.what;
    EXPECT_FALSE(out.installedFiles) << c.what;
  }
  EXPECT_TRUE(fs::is_empty(inst));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Install, FailuresDuringExtractionComeWithWhatWasInstalled) {
  std::string two = TarBuilder().Entry({.name = "a"}, "new a").Entry({.name = "b"}, "new b").End().Tar();
  struct Case {
    const char* what;
    std::string gz;
    std::string err;
    // records is the length of the returned list. A file's record exists once its header is read,
    // even if creating or writing it then fails, and directories add none. For example, 1024+512+2
    // bytes keep a's header and data plus b's header, so both are recorded. Cutting at 1024+100
    // leaves only a.
    std::size_t records;
  } cases[] = {
      {"an archive cut inside a file", updatetest::Gzip(two.substr(0, 1024 + 512 + 2)),
       "error writing file: unexpected EOF", 2},
      {"an archive cut at a header", updatetest::Gzip(two.substr(0, 1024 + 100)),
       "error reading tar header: unexpected EOF", 1},
      {"a file whose directory is missing",
       TarBuilder().Entry({.name = "a"}, "new a").Entry({.name = "no/b"}, "b").Gz(),
       "error creating file: open " + In("no/b") + ": no such file or directory", 2},
      {"a directory where a file is", TarBuilder().Entry({.name = "a/", .type = '5'}).Gz(),
       "error creating dir: mkdir " + In("a") + ": not a directory", 0},
  };
  for (const auto& c : cases) {
    fs::remove_all(inst);
    ::mkdir(inst.c_str(), 0755);
    t::WriteFile(In("a"), "old a");
    InstallOutcome out = RunBytes(c.gz);
    EXPECT_EQ(out.err.message(), c.err) << c.what;
    ASSERT_TRUE(out.installedFiles) << c.what;
    EXPECT_EQ(out.installedFiles->size(), c.records) << c.what;
  }
}

TEST_F(Install, AFailureLeavesTheOldFilesInPlaceAndTheRollbackTakesItsBackupsAway) {
  ::mkdir(In("bin").c_str(), 0755);
  t::WriteFile(In("bin/a"), "old a");
  t::WriteFile(In("bin/b"), "old b");
  t::WriteFile(In("bin/b.update-backup"), "older b");
  // The failure at missing/c comes after three files waited and a directory was made.
  InstallOutcome out = Run(TarBuilder()
                               .Entry({.name = "bin/added"}, "added")
                               .Entry({.name = "bin/a"}, "new a")
                               .Entry({.name = "bin/b"}, "new b")
                               .Entry({.name = "new/", .type = '5'})  // a directory made by the installation
                               .Entry({.name = "missing/c"}, "c")
                               .End());
  ASSERT_EQ(out.err.message(),
            "error creating file: open " + In("missing/c") + ": no such file or directory");
  // Nothing took its path yet: the new files waited beside them, and are gone with the failure.
  EXPECT_EQ(t::ReadFile(In("bin/a")), "old a");
  EXPECT_EQ(t::ReadFile(In("bin/b")), "old b");
  EXPECT_FALSE(t::Exists(In("bin/added")));
  for (const char* n : {"added", "a", "b"})
    EXPECT_FALSE(t::Exists(In(std::string("bin/") + n + ".update-new"))) << n;
  // Only log lines after this point belong to the rollback. It restores b before a, the reverse of
  // archive order, and logs nothing for added, which never took its path.
  std::size_t before = Lines().size();
  ASSERT_FALSE(rollbackInstalledFiles(*out.installedFiles, inst, logger));
  EXPECT_EQ(t::ReadFile(In("bin/a")), "old a");
  EXPECT_EQ(t::ReadFile(In("bin/b")), "old b");
  // The older backup of b went when b was backed up; the backups this run made go now.
  EXPECT_FALSE(t::Exists(In("bin/a.update-backup")));
  EXPECT_FALSE(t::Exists(In("bin/b.update-backup")));
  // Directories made by the installation are kept by the rollback.
  EXPECT_TRUE(fs::is_directory(In("new")));
  auto lines = Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
            (std::vector<std::string>{
                "[main] Restoring backup file " + In("bin/b.update-backup") + " to " + In("bin/b"),
                "[main] Restoring backup file " + In("bin/a.update-backup") + " to " + In("bin/a"),
            }));
}

// What the update does when the installed program does not start: the whole installation goes back.
TEST_F(Install, ARollbackOfACompleteInstallationPutsBackLastFirstAndRemovesWhatItAdded) {
  ::mkdir(In("bin").c_str(), 0755);
  t::WriteFile(In("bin/a"), "old a", 0755);
  t::WriteFile(In("bin/b"), "old b");
  // A backup left for a file this archive adds: since helper does not exist, nothing is renamed
  // over it, and it survives both the install and the rollback.
  t::WriteFile(In("bin/helper.update-backup"), "helper of an earlier update");
  InstallOutcome out = Run(TarBuilder()
                               .Entry({.name = "bin/a", .mode = 0700}, "new a")
                               .Entry({.name = "bin/helper"}, "added")
                               .Entry({.name = "bin/b"}, "new b")
                               .Entry({.name = "share/", .type = '5'})
                               .Entry({.name = "share/added"}, "added too")
                               .End());
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(t::ReadFile(In("bin/a")), "new a");
  EXPECT_EQ(t::ReadFile(In("bin/a.update-backup")), "old a");
  std::size_t before = Lines().size();
  ASSERT_FALSE(rollbackInstalledFiles(*out.installedFiles, inst, logger));
  EXPECT_EQ(t::ReadFile(In("bin/a")), "old a");
  // The restored a has its old mode 0755 rather than the new entry's 0700, because its backup is
  // the old file renamed aside.
  EXPECT_EQ(t::FileMode(In("bin/a")), 0755);
  EXPECT_EQ(t::ReadFile(In("bin/b")), "old b");
  EXPECT_FALSE(t::Exists(In("bin/a.update-backup")));
  EXPECT_FALSE(t::Exists(In("bin/b.update-backup")));
  EXPECT_FALSE(t::Exists(In("bin/helper")));
  EXPECT_EQ(t::ReadFile(In("bin/helper.update-backup")), "helper of an earlier update");
  EXPECT_FALSE(t::Exists(In("share/added")));
  EXPECT_TRUE(fs::is_directory(In("share")));
  auto lines = Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
            (std::vector<std::string>{
                "[main] Removing added file " + In("share/added"),
                "[main] Restoring backup file " + In("bin/b.update-backup") + " to " + In("bin/b"),
                "[main] Removing added file " + In("bin/helper"),
                "[main] Restoring backup file " + In("bin/a.update-backup") + " to " + In("bin/a"),
            }));
}

// More files than may wait at once: those that took their paths before the failure go back too.
TEST_F(Install, AFailureAfterManyFilesPutsBackThoseAlreadyInPlace) {
  TarBuilder tar;
  // Even-numbered files exist beforehand and odd ones are new. With 80 files, those that had taken
  // their paths before missing/x failed must be undone by the rollback.
  for (int i = 0; i < 80; ++i) {
    const std::string name = "f" + std::to_string(i);
    if (i % 2 == 0) t::WriteFile(In(name), "old " + name);
    tar.Entry({.name = name}, "new " + name);
  }
  InstallOutcome out = Run(tar.Entry({.name = "missing/x"}, "x").End());
  ASSERT_THAT(out.err.message(), HasSubstr("error creating file"));
  // f0 replaced an old file, and f79, being odd, did not.
  ASSERT_EQ(out.installedFiles->size(), 81u);
  EXPECT_TRUE(out.installedFiles->front().replaced);
  EXPECT_FALSE(out.installedFiles->at(79).replaced);
  ASSERT_FALSE(rollbackInstalledFiles(*out.installedFiles, inst, logger));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(inst)) names.push_back(e.path().filename());
  // The 40 old files are all that remain, so every new file, backup and waiting name is gone.
  EXPECT_EQ(names.size(), 40u);
  for (int i = 0; i < 80; i += 2)
    EXPECT_EQ(t::ReadFile(In("f" + std::to_string(i))), "old f" + std::to_string(i));
}

// A log writer that runs out of memory at the first line that holds the text, as any step that builds a
// string may on a machine short of it.
class OutOfMemoryAt final : public base::Writer {
 public:
  // Each write is searched for the text anywhere in it, so a prefix or path around it does not
  // matter.
  explicit OutOfMemoryAt(std::string text) : text_(std::move(text)) {}
  base::Error Write(std::string_view data) override {
    if (data.find(text_) != std::string_view::npos) throw std::bad_alloc();
    return {};
  }

 private:
  const std::string text_;
};

// Memory that runs out part-way fails the installation with what it had done, so that it is rolled back,
// and fails a rollback with its words; it never escapes either, which would leave the files that had
// taken their paths in place with no record of them.
TEST_F(Install, MemoryThatRunsOutPartWayFailsTheInstallationAndItsRollbackWithoutEscaping) {
  TarBuilder tar;
  for (int i = 0; i < 70; ++i) {
    const std::string name = "f" + std::to_string(i);
    t::WriteFile(In(name), "old " + name);
    tar.Entry({.name = name}, "new " + name);
  }
  t::WriteFile(archive, tar.End().Gz());
  // The throw comes when f66 is about to be logged, so f0 to f65 are recorded (66 records), and
  // the earliest have already replaced their files.
  OutOfMemoryAt short66("Extracting 'f66'");
  base::Logger lg66(short66);
  InstallOutcome out;
  ASSERT_NO_THROW(out = unpackAndInstallUpdate(archive, inst, lg66));
  EXPECT_EQ(out.err.message(), "out of memory");
  ASSERT_TRUE(out.installedFiles);
  ASSERT_EQ(out.installedFiles->size(), 66u);
  EXPECT_TRUE(out.installedFiles->front().replaced);
  EXPECT_EQ(t::ReadFile(In("f0")), "new f0");
  EXPECT_FALSE(t::Exists(In("f65.update-new")));

  // A rollback short of memory says so.
  OutOfMemoryAt short3("Restoring backup file " + In("f3.update-backup"));
  base::Logger lg3(short3);
  base::Error rb;
  // The rollback goes from f65 back and throws at f3. The files after f3 are already restored,
  // while f3 and those before it stay new.
  ASSERT_NO_THROW(rb = rollbackInstalledFiles(*out.installedFiles, inst, lg3));
  EXPECT_EQ(rb.message(), "out of memory");
  EXPECT_EQ(t::ReadFile(In("f65")), "old f65");
  EXPECT_EQ(t::ReadFile(In("f4")), "old f4");
}

// A disk that fills up in the middle of a file (the file-size limit of a child stands in for it): the
// write fails, and the installed files are untouched and alone.
TEST_F(Install, AFullDiskFailsTheWriteAndTheOldFilesStayAsTheyWere) {
  ::mkdir(In("bin").c_str(), 0755);
  t::WriteFile(In("bin/orvidel"), "running", 0755);
  t::WriteFile(archive, TarBuilder()
                            .Entry({.name = "bin/small"}, "fits")
                            .Entry({.name = "bin/orvidel", .mode = 0755}, std::string(1 << 20, 'n'))
                            .End()
                            .Gz());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Forking confines the file-size limit and the ignored SIGXFSZ to the child. With the signal
  // ignored, a write past the limit fails with EFBIG instead of killing the process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    // 256 KiB lets small through but stops the 1 MiB bin/orvidel partway.
    lim.rlim_cur = 256 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    t::NullWriter quiet;
    base::Logger lg(quiet);
    InstallOutcome out = unpackAndInstallUpdate(archive, inst, lg);
    // The child sends the install error and the rollback's result down the pipe. The result of a
    // rollback without error prints as <nil>.
    std::string said = out.err.message() + "\n";
    if (out.installedFiles) said += rollbackInstalledFiles(*out.installedFiles, inst, lg).String();
    (void)!::write(fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buf[512];
  // Reading to end of file works because the parent closed its write end and the child's copy
  // closes when it exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(said, "error writing file: write " + In("bin/orvidel") + ": file too large\n<nil>");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(In("bin"))) names.push_back(e.path().filename());
  // Neither small nor any backup or waiting file is left behind by the failure and rollback.
  EXPECT_EQ(names, std::vector<std::string>{"orvidel"});
  EXPECT_EQ(t::ReadFile(In("bin/orvidel")), "running");
}

TEST_F(Install, APathNamedTwiceKeepsTheBackupOfTheOriginal) {
  t::WriteFile(In("f"), "original");
  // ./f names the same path as f. Only one record results, and the backup keeps the original
  // rather than first.
  InstallOutcome out =
      Run(TarBuilder().Entry({.name = "f"}, "first").Entry({.name = "./f", .mode = 0600}, "second").End());
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(t::ReadFile(In("f.update-backup")), "original");
  EXPECT_EQ(t::ReadFile(In("f")), "second");
  EXPECT_EQ(t::FileMode(In("f")), 0600);
  EXPECT_EQ(out.installedFiles->size(), 1u);
  ASSERT_FALSE(rollbackInstalledFiles(*out.installedFiles, inst, logger));
  EXPECT_EQ(t::ReadFile(In("f")), "original");

  // And when a later entry fails.
  out = Run(TarBuilder()
                .Entry({.name = "f"}, "first")
                .Entry({.name = "./f", .mode = 0600}, "second")
                .Entry({.name = "missing/x"}, "x")
                .End());
  ASSERT_THAT(out.err.message(), HasSubstr("error creating file"));
  EXPECT_EQ(out.installedFiles->size(), 2u);  // f and missing/x
  ASSERT_FALSE(rollbackInstalledFiles(*out.installedFiles, inst, logger));
  EXPECT_EQ(t::ReadFile(In("f")), "original");
  // The rollback removes the backup once it is put back.
  EXPECT_FALSE(t::Exists(In("f.update-backup")));
}

TEST_F(Install, ARegularFileNeverTakesThePlaceOfADirectory) {
  ::mkdir(In("bin").c_str(), 0755);
  t::WriteFile(In("bin/orvidel"), "running", 0755);
  InstallOutcome out = Run(TarBuilder().Entry({.name = "bin", .mode = 0755}, "a file").End());
  // The refusal comes while backing up: a directory is never renamed aside to make room for a
  // file.
  EXPECT_EQ(out.err.message(), "error backing up existing file: " + In("bin") + " is a directory");
  EXPECT_EQ(t::ReadFile(In("bin/orvidel")), "running");
  EXPECT_FALSE(t::Exists(In("bin.update-backup")));
  EXPECT_FALSE(t::Exists(In("bin.update-new")));
}

// Nor of a link to one: in the layout that links bin to the current release, a file named bin would cut
// the program's path off, and one named like the link followed by files below it would write them through
// the link it is about to replace, where the rollback could no longer reach them.
TEST_F(Install, ARegularFileNeverTakesThePlaceOfALinkToADirectory) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
  } cases[] = {
      {"a file named like the link", {"bin"}},
      {"a file named like the link, then one below it", {"bin", "bin/helper"}},
      {"a file below the link, then one named like it", {"bin/helper", "bin"}},
  };
  // Each case rebuilds the layout where bin links to the running release. Every order of names
  // must fail at bin and leave inst holding only bin and releases.
  for (Resolver how : {Resolver::kKernel, Resolver::kOwn}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (how == Resolver::kOwn ? " (our walk)" : " (kernel)"));
      fs::remove_all(inst);
      fs::create_directories(In("releases/1.1/bin"));
      t::WriteFile(In("releases/1.1/bin/orvidel"), "running", 0755);
      fs::create_directory_symlink("releases/1.1/bin", In("bin"));
      TarBuilder tar;
      for (const std::string& n : c.names) tar.Entry({.name = n, .mode = 0755}, "new " + n);
      t::WriteFile(archive, tar.End().Gz());
      InstallOutcome out = unpackAndInstallUpdate(archive, inst, logger, how);
      EXPECT_EQ(out.err.message(), "error backing up existing file: " + In("bin") + " is a directory");
      ASSERT_TRUE(out.installedFiles);
      EXPECT_FALSE(rollbackInstalledFiles(*out.installedFiles, inst, logger, how));
      EXPECT_TRUE(fs::is_symlink(In("bin")));
      EXPECT_EQ(t::ReadFile(In("bin/orvidel")), "running");
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(inst)) names.push_back(e.path().filename());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"bin", "releases"}));
      // Whichever order the names came in, nothing may be left below the release the link leads
      // to.
      EXPECT_FALSE(t::Exists(In("releases/1.1/bin/helper")));
    }
  }
}

// A new file waits under its path's name plus ".update-new"; what an interrupted installation left there
// is no obstacle.
TEST_F(Install, ALeftoverOfAnInterruptedInstallationMakesWayForTheNewFile) {
  t::WriteFile(In("f"), "old");
  // The leftover is read-only and holds a cut-off write, yet the new file must still take its
  // place.
  t::WriteFile(In("f.update-new"), "cut sh", 0444);
  t::WriteFile(In("f.update-backup"), "old");
  InstallOutcome out = Run(TarBuilder().Entry({.name = "f"}, "new").End());
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(t::ReadFile(In("f")), "new");
  EXPECT_EQ(t::ReadFile(In("f.update-backup")), "old");
  EXPECT_FALSE(t::Exists(In("f.update-new")));
}

// Entries that name the installation's own names for a path (an archive has no business doing so, but
// the rollback must still find what it needs): after the rollback every file is the one that was there.
TEST_F(Install, EntriesThatNameBackupsOrWaitingFilesAreUndoneAsWell) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
  } cases[] = {
      {"a backup of an earlier entry", {"f", "f.update-backup"}},
      {"a backup before its file", {"f.update-backup", "f"}},
      {"a waiting name of an earlier entry", {"f", "f.update-new"}},
      {"a waiting name before its file", {"f.update-new", "f"}},
  };
  for (const auto& c : cases) {
    for (bool fail : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (fail ? ", then a failure" : ""));
      fs::remove_all(inst);
      ::mkdir(inst.c_str(), 0755);
      // Every case starts with all three names present, each holding "was " plus its name, so any
      // file not put back shows the wrong content.
      for (const std::string n : {"f", "f.update-backup", "f.update-new"}) t::WriteFile(In(n), "was " + n);
      TarBuilder tar;
      for (const std::string& n : c.names) tar.Entry({.name = n}, "new " + n);
      if (fail) tar.Entry({.name = "missing/x"}, "x");
      InstallOutcome out = Run(tar.End());
      EXPECT_EQ(bool(out.err), fail) << out.err.message();
      if (!fail) {
        EXPECT_EQ(t::ReadFile(In("f")), "new f");
      }
      ASSERT_FALSE(rollbackInstalledFiles(*out.installedFiles, inst, logger));
      EXPECT_EQ(t::ReadFile(In("f")), "was f");
      // Every remaining name must hold its own original, so the rollback neither swapped backups
      // nor left a new file.
      for (const auto& e : fs::directory_iterator(inst)) {
        const std::string n = e.path().filename();
        EXPECT_EQ(t::ReadFile(In(n)), "was " + n);
      }
    }
  }
}

TEST_F(Install, ARollbackStopsAtItsFirstFailure) {
  for (const char* n : {"one", "two", "three"}) t::WriteFile(In(n), std::string("old ") + n);
  InstallOutcome out = Run(TarBuilder()
                               .Entry({.name = "one"}, "new one")
                               .Entry({.name = "two"}, "new two")
                               .Entry({.name = "three"}, "new three")
                               .End());
  ASSERT_FALSE(out.err) << out.err.message();
  // The second file cannot be put back: a directory with something in it has taken its place.
  fs::remove(In("two"));
  // A directory with contents at two makes renaming its backup there fail with "is a directory".
  fs::create_directories(In("two/inside"));
  base::Error err = rollbackInstalledFiles(*out.installedFiles, inst, logger);
  EXPECT_EQ(err.message(), "error restoring backup file: rename " + In("two.update-backup") + " " +
                               In("two") + ": is a directory");
  // three was restored first, in reverse order. one was never reached, so it keeps the new content
  // and its backup.
  EXPECT_EQ(t::ReadFile(In("three")), "old three");
  EXPECT_EQ(t::ReadFile(In("one")), "new one");
  EXPECT_EQ(t::ReadFile(In("one.update-backup")), "old one");
  // Two Restoring lines: three's success and the attempt at two that failed.
  EXPECT_EQ(capture.Count("Restoring backup file"), 2u);
}

// The rollback reaches each path again; a link on the way that something else pointed elsewhere in the
// meantime (here while the new program is asked to start) would lead it to files this run never touched.
// It acts only in the directories the installation wrote in.
TEST_F(Install, ARollbackActsOnlyWhereTheInstallationWroteWhateverLinksLeadToSince) {
  for (Resolver how : {Resolver::kKernel, Resolver::kOwn}) {
    SCOPED_TRACE(how == Resolver::kOwn ? "our walk" : "kernel");
    fs::remove_all(inst);
    fs::create_directories(In("releases/1.1/bin"));
    fs::create_directories(In("releases/1.2/bin"));
    t::WriteFile(In("releases/1.1/bin/orvidel"), "running 1.1", 0755);
    t::WriteFile(In("releases/1.2/bin/orvidel"), "1.2", 0755);
    t::WriteFile(In("releases/1.2/bin/orvidel.update-backup"), "older than 1.2", 0755);
    t::WriteFile(In("releases/1.2/bin/helper"), "helper of 1.2", 0755);
    fs::create_directory_symlink("releases/1.1/bin", In("bin"));
    t::WriteFile(archive, TarBuilder()
                              .Entry({.name = "bin/orvidel", .mode = 0755}, "new")
                              .Entry({.name = "bin/helper", .mode = 0755}, "new helper")
                              .End()
                              .Gz());
    InstallOutcome out = unpackAndInstallUpdate(archive, inst, logger, how);
    ASSERT_FALSE(out.err) << out.err.message();

    // Pointing bin at 1.2 after the install stands for a link changed in the meantime. The
    // rollback must see that bin no longer leads to the directory it wrote in, and touch none of
    // 1.2's files.
    fs::remove(In("bin"));
    fs::create_directory_symlink("releases/1.2/bin", In("bin"));
    base::Error err = rollbackInstalledFiles(*out.installedFiles, inst, logger, how);
    EXPECT_EQ(err.message(), "error removing existing file: " + In("bin") +
                                 " is no longer the directory the installation wrote in");
    EXPECT_EQ(t::ReadFile(In("releases/1.2/bin/orvidel")), "1.2");
    EXPECT_EQ(t::ReadFile(In("releases/1.2/bin/orvidel.update-backup")), "older than 1.2");
    EXPECT_EQ(t::ReadFile(In("releases/1.2/bin/helper")), "helper of 1.2");

    // Where the link leads back, the rollback goes through.
    fs::remove(In("bin"));
    fs::create_directory_symlink("releases/1.1/bin", In("bin"));
    // With the link pointing back, the same records go through, so the earlier refusal left them
    // usable.
    ASSERT_FALSE(rollbackInstalledFiles(*out.installedFiles, inst, logger, how));
    EXPECT_EQ(t::ReadFile(In("releases/1.1/bin/orvidel")), "running 1.1");
    EXPECT_FALSE(t::Exists(In("releases/1.1/bin/helper")));
  }
}

// A record that names no file of the installation directory is refused, not followed.
TEST_F(Install, ARollbackTouchesNothingOutsideTheInstallDirectory) {
  t::TempDir elsewhere;
  t::WriteFile(elsewhere / "f", "outside");
  t::WriteFile(elsewhere / "f.update-backup", "outside backup");
  // A hand-made record for another directory. The two fields left out take their default values.
  base::Error err =
      rollbackInstalledFiles({{elsewhere / "f", elsewhere / "f.update-backup", true, true}}, inst, logger);
  EXPECT_EQ(err.message(), "error restoring backup file: \"" + elsewhere / "f" +
                               "\" is not a file of the install directory");
  EXPECT_EQ(t::ReadFile(elsewhere / "f"), "outside");
  EXPECT_EQ(t::ReadFile(elsewhere / "f.update-backup"), "outside backup");
}

// Names come from the archive: none of them may break a log line or forge one.
TEST_F(Install, NamesAreEscapedInEveryLine) {
  const std::string evil = "a\n[main] forged\x1b[0m\xc2\x85\xff";
  t::WriteFile(In(evil), "old");
  // evil is a regular file, so the entry below it fails, and the error message carries the name as
  // well.
  InstallOutcome out = Run(TarBuilder().Entry({.name = evil}, "new").Entry({.name = evil + "/x"}, "x").End());
  ASSERT_TRUE(out.err);
  ASSERT_FALSE(rollbackInstalledFiles(*out.installedFiles, inst, logger));
  // The expected escaped form: control characters become backslash sequences, and the invalid byte
  // is shown as \xff.
  const std::string shown = "a\\n[main] forged\\x1b[0m\\u0085\\xff";
  std::vector<std::string> lines = Lines();
  lines.push_back(out.err.message());
  // No logged line and no error text may contain any of the raw bytes.
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find_first_of("\n\x1b"), std::string::npos) << l;
    EXPECT_EQ(l.find("\xc2\x85"), std::string::npos) << l;
    EXPECT_EQ(l.find('\xff'), std::string::npos) << l;
  }
  EXPECT_THAT(Lines(),
              ::testing::IsSupersetOf({
                  "[main] Extracting '" + shown + "' to '" + In(shown) + "'",
                  "[main]   name: " + shown,
                  "[main] Renaming existing file " + In(shown) + " to " + In(shown) + ".update-backup",
                  "[main] Restoring backup file " + In(shown) + ".update-backup to " + In(shown),
              }));
  EXPECT_EQ(out.err.message(), "error creating file: open " + In(shown) + "/x: not a directory");
  EXPECT_EQ(t::ReadFile(In(evil)), "old");
}

}  // namespace
}  // namespace orvidel::update
