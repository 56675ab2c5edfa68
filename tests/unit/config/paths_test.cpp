/*
 * Checks how the config, data, log and program directory lists are formed from the effective user
 * id, the HOME and XDG variables, explicit directory settings and InstallDir. FormLists replays
 * the initialization steps in order up to the forming of the lists, so those cases touch no file;
 * the other tests run a full start and check trailing slashes, that a list handed out is a
 * snapshot, and the debug dump of the lists.
 */
#include <gmock/gmock.h>

#include "fixture.h"

namespace orvidel::config {
namespace {

// One expected outcome; euid selects root or user defaults, and each of the four lists is compared
// exactly, order included.
struct ListCase {
  std::string name;
  uid_t euid;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  PathList config, data, log, program;
};

// Forms the lists as Initialize does after the command line and the environment, touching no file.
void FormLists(const testing::Inputs& in) {
  // The defaults, command line and environment layers go in before the lists are formed, since the
  // lists are built from the settings those layers leave.
  testing::Restart(in);
  internal::InitDefaultConfig();
  ASSERT_FALSE(internal::InitCommandLineConfig());
  ASSERT_FALSE(internal::InitEnvConfig());
  internal::InitConfigPaths();
  internal::InitDataPaths();
  internal::InitLogPaths();
  internal::InitProgramPaths();
}

// Root gets the system directory first and then a per-user one, while a user gets only per-user
// ones, plus a home bin ahead of the system program directories. XDG variables give the per-user
// base with trailing slashes cleaned away; a relative XDG_DATA_HOME is kept as it is and the
// HOME-based path still follows it, and empty variables add nothing. An explicit directory setting
// is the whole list, unchanged; InstallDir gives config, data, log and bin subdirectories, and a
// setting for one list beats InstallDir for that list.
TEST_F(SettingsTest, DirectoryLists) {
  const PathList sbin = {"/usr/local/sbin", "/usr/sbin"};
  const std::vector<ListCase> cases = {
      {"root with HOME",
       0,
       {{"HOME", "/root"}},
       {},
       {"/etc/kestrovan", "/root/.config/kestrovan"},
       {"/var/lib/kestrovan", "/root/.local/share/kestrovan"},
       {"/var/log/kestrovan", "/root/.local/state/kestrovan"},
       sbin},
      {"root with XDG, a trailing slash cleaned away",
       0,
       {{"XDG_CONFIG_HOME", "/x"}, {"XDG_DATA_HOME", "/d/"}, {"XDG_STATE_HOME", "/s//"}},
       {},
       {"/etc/kestrovan", "/x/kestrovan"},
       {"/var/lib/kestrovan", "/d/kestrovan"},
       {"/var/log/kestrovan", "/s/kestrovan"},
       sbin},
      {"a user with a relative XDG_DATA_HOME",
       1000,
       {{"XDG_DATA_HOME", "rel/dir"}, {"HOME", "/home/u"}},
       {},
       {"/home/u/.config/kestrovan"},
       {"rel/dir/kestrovan", "/home/u/.local/share/kestrovan"},
       {"/home/u/.local/state/kestrovan"},
       {"/home/u/bin", "/usr/local/sbin", "/usr/sbin"}},
      {"a user with nothing set; an empty variable adds nothing",
       1000,
       {{"XDG_CONFIG_HOME", ""}, {"HOME", ""}},
       {},
       {},
       {},
       {},
       sbin},
      {"the settings stand alone, unchanged",
       0,
       {{"HOME", "/root"}},
       {"--config-dir", "/srv/conf/", "--data-dir", "d", "--log-dir", "/l", "--program-dir", "/p/"},
       {"/srv/conf/"},
       {"d"},
       {"/l"},
       {"/p/"}},
      {"InstallDir",
       1000,
       {{"HOME", "/home/u"}},
       {"--install-dir", "/opt/agent/"},
       {"/opt/agent/config"},
       {"/opt/agent/data"},
       {"/opt/agent/log"},
       {"/opt/agent/bin"}},
      {"a setting beats InstallDir",
       1000,
       {{"ORVIDEL_DATA_DIR", "/e"}},
       {"--install-dir", "/opt/agent"},
       {"/opt/agent/config"},
       {"/e"},
       {"/opt/agent/log"},
       {"/opt/agent/bin"}},
  };
  for (const auto& c : cases) {
    auto in = Inputs(c.args, c.env);
    // The effective user id comes from the inputs, so the root or user branch does not depend on
    // who runs the test.
    in.euid = c.euid;
    FormLists(in);
    EXPECT_EQ(*ConfigPaths(), c.config) << c.name;
    EXPECT_EQ(*DataPaths(), c.data) << c.name;
    EXPECT_EQ(*LogPaths(), c.log) << c.name;
    EXPECT_EQ(*ProgramPaths(), c.program) << c.name;
  }
}

// The list keeps the trailing slash as given, while the config file path is joined without
// doubling it.
TEST_F(SettingsTest, ATrailingSlashNamesTheSameFile) {
  ASSERT_FALSE(Start({"--config-dir", tmp / "conf/"}).err);
  EXPECT_EQ(*ConfigPaths(), PathList{tmp / "conf/"});
  EXPECT_EQ(ConfigFile(), tmp / "conf/orvidel.conf");
}

// DataPaths hands out a pointer to a list; forming the list again after a change alters what later
// calls return but not the list held from before.
TEST_F(SettingsTest, ListsAreSnapshots) {
  ASSERT_FALSE(Start().err);
  auto before = DataPaths();
  SetString("DataDir", tmp / "elsewhere", Source::Runtime, 5);
  internal::InitDataPaths();
  EXPECT_EQ(*before, PathList{tmp / "data"});
  EXPECT_EQ(*DataPaths(), PathList{tmp / "elsewhere"});
}

TEST_F(SettingsTest, DebugPrintsTheLists) {
  auto in = Inputs({"--install-dir", tmp / "inst", "--program-dir", tmp / "bin"});
  in.debug = "1";
  testing::Restart(in);
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(Initialize().err);
  std::string err = ::testing::internal::GetCapturedStderr();
  // Each line carries its own date and time.
  std::string plain;
  // Each stderr line starts with a 10-character date, a space, an 8-character time and a space, 20
  // characters that are cut away so the rest can be matched exactly.
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t nl = err.find('\n', pos);
    // Takes from pos + 20 up to and including the newline, so a line ending in "InstallDir:"
    // becomes "InstallDir:\n".
    plain += err.substr(pos + 20, nl - pos - 20 + 1);
    pos = nl + 1;
  }
  // InstallDir gives the config, data and log subdirectories, while the explicit --program-dir
  // replaces its bin; the config file is then looked for in the first config path.
  EXPECT_THAT(plain, ::testing::HasSubstr("InstallDir:\n  " + tmp / "inst" + "\nConfigPaths:\n  " +
                                          tmp / "inst/config" + "\nDataPaths:\n  " + tmp / "inst/data" +
                                          "\nLogPaths:\n  " + tmp / "inst/log" + "\nProgramPaths:\n  " +
                                          tmp / "bin" + "\n"));
  EXPECT_THAT(plain, ::testing::HasSubstr("Reading config file: " + tmp / "inst/config/orvidel.conf\n"));
}

}  // namespace
}  // namespace orvidel::config
