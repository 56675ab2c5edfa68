/*
 * Exercises settings start-up from build-time values through Initialize, Validate, SaveConfig and
 * Print, checking values, sources, file modes, warnings and errors. Most tests go through
 * testing::Restart, which takes an Inputs of arguments, environment and host name, followed by
 * Initialize; the fixture's Start takes a list of arguments and yields the same InitResult.
 * Initialize can run again without a new Restart and then works from the same inputs, as the
 * reload tests do. Validate, SaveConfig and Print act on the state the latest Initialize left
 * behind.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "fixture.h"

namespace orvidel::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Only the six spellings of false turn the flag off; any other text, the empty string and words
// such as off included, counts as true.
TEST(BuildValues, Debug) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", true},      {"t", true},      {"T", true},  {"TRUE", true}, {"true", true},
      {"True", true},   {"0", false},     {"f", false}, {"F", false},   {"FALSE", false},
      {"false", false}, {"False", false}, {"", true},   {"yes", true},  {"off", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(internal::ParseBuildVarBool(text), want) << text;
  // An empty build string falls back to the given default, and any other text is kept unchanged.
  EXPECT_EQ(internal::ParseBuildVarString("", "direct"), "direct");
  EXPECT_EQ(internal::ParseBuildVarString("embed", "direct"), "embed");
}

// text keeps the input exactly, while sem prints three parts: v1.2 prints as 1.2.0, an empty input
// becomes 0.0.0 in both fields, and pre-release and build parts survive printing.
TEST(BuildValues, Version) {
  struct Case {
    std::string in, text, printed;
  };
  const std::vector<Case> cases = {
      {"", "0.0.0", "0.0.0"},
      {"v1.2", "v1.2", "1.2.0"},
      {"1.1.0", "1.1.0", "1.1.0"},
      {"1.1.0-dev+abc", "1.1.0-dev+abc", "1.1.0-dev+abc"},
  };
  for (const auto& c : cases) {
    auto v = internal::ParseBuildVarVersion(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(v->text, c.text);
    EXPECT_EQ(v->sem.String(), c.printed);
  }
  // A part that is not a number makes parsing fail rather than fall back to 0.0.0.
  EXPECT_FALSE(internal::ParseBuildVarVersion("1.a").ok());
}

// A bad build version is fatal inside Restart, which surfaces the exit as ExitCalled with its
// code, so the test catches it and checks the code and the stderr line.
TEST_F(SettingsTest, AnInvalidVersionEndsTheProcess) {
  auto in = Inputs();
  in.version = "1.a";
  ::testing::internal::CaptureStderr();
  // -1 marks that no exit was seen, so a missing exit fails the check on 1.
  int code = -1;
  try {
    testing::Restart(in);
  } catch (const testing::ExitCalled& e) {
    code = e.code;
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  // The message starts with a ten-character date and an eight-character time, then names the
  // version and a reason.
  EXPECT_THAT(err, ::testing::MatchesRegex("[0-9/]{10} [0-9:]{8} Invalid VERSION 1\\.a: .+\n"));
}

// The host name from the OS becomes both ComputerName and Hostname; an empty name or an error
// leaves both empty and adds exactly one warning, with <nil> printed where there is no error.
TEST_F(SettingsTest, HostName) {
  struct Case {
    base::Result<std::string> host;
    std::string computer_name;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {std::string("box"), "box", {}},
      {std::string(""), "", {"Could not get hostname from OS:<nil>"}},
      {base::Error("hostname: no such device"),
       "",
       {"Could not get hostname from OS:hostname: no such device"}},
  };
  for (const auto& c : cases) {
    auto in = Inputs(DirArgs());
    in.hostname = c.host;
    testing::Restart(in);
    InitResult r = Initialize();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(ComputerName(), c.computer_name);
    EXPECT_EQ(Hostname(), c.computer_name);
    EXPECT_EQ(r.warnings, c.warnings);
  }
  // The name set by a layer wins over the host name, which stays the default.
  ASSERT_FALSE(Start({"--computer-name", "mine"}).err);
  EXPECT_EQ(ComputerName(), "mine");
  // The default keeps the host name this Start ran with, even though the current value comes from
  // the command line.
  EXPECT_EQ(Get("ComputerName").DefaultValue, Value::Text("testhost"));
}

// Each umask run begins with no files present, so every file is created here. The config, store
// and OpenVPN config are 0600 whatever the umask, while the log and the data directory follow it:
// under 077 the log is 0644 & ~077 = 0600 and data is 0777 & ~077 = 0700.
TEST_F(SettingsTest, DefaultFilesAreCreatedWithTheirModes) {
  for (mode_t mask : {022, 077}) {
    ScopedUmask m(mask);
    InitResult r = Start();
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_TRUE(r.warnings.empty());
    struct Case {
      std::string path;
      int mode;
    };
    const std::vector<Case> cases = {
        {tmp / "conf/orvidel.conf", 0600},
        {tmp / "log/orvidel.log", 0644 & ~static_cast<int>(mask)},
        {tmp / "data/orvidel.db", 0600},
        {tmp / "data/orvidel.ovpn", 0600},
    };
    for (const auto& c : cases) EXPECT_EQ(orvidel::testing::FileMode(c.path), c.mode) << c.path << mask;
    EXPECT_EQ(ConfigFile(), tmp / "conf/orvidel.conf");
    EXPECT_EQ(LogFile(), tmp / "log/orvidel.log");
    EXPECT_EQ(StoreFile(), tmp / "data/orvidel.db");
    EXPECT_EQ(OpenvpnConfig(), tmp / "data/orvidel.ovpn");
    // An empty path means the lookup found no executable.
    EXPECT_EQ(OpenvpnExecutable(), "");  // the program directory holds none
    EXPECT_EQ(Get("StoreFile").DefaultValue, Value::Text(tmp / "data/orvidel.db"));
    EXPECT_EQ(orvidel::testing::FileMode(tmp / "data"), 0777 & ~static_cast<int>(mask));
    // Removing everything lets the second umask run create the files afresh instead of finding the
    // ones made under the first mask.
    for (const char* f : {"conf/orvidel.conf", "log/orvidel.log", "data/orvidel.db", "data/orvidel.ovpn"}) {
      ::unlink((tmp / f).c_str());
    }
    for (const char* d : {"conf", "log", "data"}) ::rmdir((tmp / d).c_str());
  }
}

// The working directory is tmp, so -c rel.conf is resolved against it and stored as an absolute
// path.
TEST_F(SettingsTest, RelativeConfigFile) {
  ScopedCwd cwd(tmp.path());
  ScopedUmask mask(022);
  // Missing: made empty, private, at the absolute path, and read as an empty file.
  InitResult r = Start({"-c", "rel.conf"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(ConfigFile(), tmp / "rel.conf");
  EXPECT_EQ(Get("ConfigFile").CurrentSource, Source::CommandLine);
  EXPECT_EQ(orvidel::testing::FileMode(tmp / "rel.conf"), 0600);
  // Existing: taken, absolute, the source unchanged.
  Write(tmp / "rel.conf", "listen-port = 7\n", 0600);
  // The ./sub/../ detour resolves to the same absolute file, and its contents are used:
  // listen-port = 7 gives ListenPort 7.
  r = Start({"-c", "./sub/../rel.conf"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(ConfigFile(), tmp / "rel.conf");
  EXPECT_EQ(ListenPort(), 7);
}

// All four directories are relative to the working directory tmp, yet ConfigFile must come back
// absolute.
TEST_F(SettingsTest, AConfigFileFoundThroughARelativeDirectoryIsAbsolute) {
  ScopedCwd cwd(tmp.path());
  testing::Restart(
      Inputs({"--config-dir", "conf", "--data-dir", "data", "--log-dir", "log", "--program-dir", "bin"}));
  InitResult r = Initialize();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(ConfigFile(), tmp / "conf/orvidel.conf");
  // The next start reads the same file, and so does a save.
  r = Initialize();
  ASSERT_FALSE(r.err) << r.err.message();
  // The saved file holds only the value set at Runtime, written back to the same absolute path the
  // start found.
  SetInt64("ListenPort", 9, Source::Runtime, 5);
  auto saved = SaveConfig();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, tmp / "conf/orvidel.conf");
  EXPECT_EQ(Read(tmp / "conf/orvidel.conf"), "listen-port = 9\n");
  // Other files found through a relative directory are made absolute when the next start finds them again.
  EXPECT_EQ(StoreFile(), tmp / "data/orvidel.db");
}

// Each case asks for a file that cannot be made. Start still succeeds with exactly one warning
// naming the key and its source, and the key falls back to its default value with source Default.
TEST_F(SettingsTest, FilesThatCannotBeFoundOrCreated) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string key, want_value, want_source, warning;
  };
  const std::vector<Case> cases = {
      {"store under /proc",
       {"-s", "/proc/none-here/orvidel.db"},
       "StoreFile",
       tmp / "data/orvidel.db",
       "Default",
       "Could not find or create StoreFile (Command Line): mkdir /proc/none-here: no such file or directory; "
       "using default"},
      {"log under a dangling link",
       {"-l", tmp / "dangling/x.log"},
       "LogFile",
       tmp / "log/orvidel.log",
       "Default",
       "Could not find or create LogFile (Command Line): mkdir " + tmp / "dangling" +
           ": file exists; using default"},
      {"missing openvpn",
       {"--openvpn-executable", "/nope"},
       "OpenvpnExecutable",
       "",
       "Default",
       "Could not find OpenvpnExecutable (Command Line): file does not exist: /nope; using default"},
  };
  // dangling is a link to a path that does not exist, so mkdir of dangling fails with file exists
  // rather than creating the directory.
  ASSERT_EQ(::symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str()), 0);
  for (const auto& c : cases) {
    InitResult r = Start(c.args);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
    EXPECT_THAT(r.warnings, ElementsAre(c.warning)) << c.name;
    Var v = Get(c.key);
    EXPECT_EQ(v.CurrentValue, Value::Text(c.want_value)) << c.name;
    EXPECT_EQ(ToString(v.CurrentSource), c.want_source) << c.name;
  }
}

// An executable named openvpn in the program directory becomes both the current and the default
// value without any argument.
TEST_F(SettingsTest, OpenvpnIsFoundInTheProgramDirectories) {
  ::mkdir((tmp / "bin").c_str(), 0755);
  Write(tmp / "bin/openvpn", "#!/bin/sh\n", 0755);
  ASSERT_FALSE(Start().err);
  EXPECT_EQ(OpenvpnExecutable(), tmp / "bin/openvpn");
  EXPECT_EQ(Get("OpenvpnExecutable").DefaultValue, Value::Text(tmp / "bin/openvpn"));
  // A given path that exists is taken as it is.
  ASSERT_FALSE(Start({"--openvpn-executable", tmp / "bin/../bin/openvpn"}).err);
  // The result no longer contains the bin/.. detour, and the source is the command line.
  EXPECT_EQ(OpenvpnExecutable(), tmp / "bin/openvpn");
  EXPECT_EQ(Get("OpenvpnExecutable").CurrentSource, Source::CommandLine);
}

TEST_F(SettingsTest, StartFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  ::mkdir((tmp / "adir").c_str(), 0755);
  // A FIFO nobody writes to would block the open, /dev/zero would be read for ever, and a huge file would be
  // read whole: each is refused at once.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // truncate makes zero-filled files: one byte over kMaxConfigFileSize, refused before reading,
  // and one exactly at it, read whole so the parser meets a NUL at 1:1.
  for (const auto& [name, size] : {std::pair{"huge", internal::kMaxConfigFileSize + 1},
                                   std::pair{"limit", internal::kMaxConfigFileSize}}) {
    orvidel::testing::WriteFile(tmp / name, "");
    ASSERT_EQ(::truncate((tmp / name).c_str(), static_cast<off_t>(size)), 0);
  }
  // Unlike the warning cases, a config file that cannot be read, or a config or data directory
  // where no file can be made, makes Start return an error.
  const std::vector<Case> cases = {
      {{"-c", tmp / "fifo"}, "error decoding config file: read " + tmp / "fifo" + ": not a regular file"},
      {{"-c", "/dev/zero"}, "error decoding config file: read /dev/zero: not a regular file"},
      {{"-c", tmp / "huge"},
       "error decoding config file: config file too large: " + tmp / "huge" +
           " holds more than 16777216 bytes"},
      // Up to the limit the file is read, and here its first byte is no TOML.
      {{"-c", tmp / "limit"},
       "error decoding config file: " + tmp / "limit" + ":1:1: expected a key, found \"\\x00\""},
      {{"--config-dir", "/proc/x"},
       "failed to find or create 'orvidel.conf' in directories: /proc/x: could not create new file "
       "'orvidel.conf' in directories: /proc/x"},
      {{"-c", tmp / "adir"}, "error decoding config file: read " + tmp / "adir" + ": is a directory"},
      {{"--data-dir", "/proc/x"},
       "failed to find or create 'orvidel.db' in directories: /proc/x: could not create new file "
       "'orvidel.db' "
       "in directories: /proc/x"},
  };
  for (const auto& c : cases) {
    InitResult r = Start(c.args);
    EXPECT_EQ(r.err.message(), c.want);
  }
  // An ordinary user without HOME has no configuration directory at all.
  auto in = Inputs({"--data-dir", tmp / "data", "--log-dir", tmp / "log"});
  testing::Restart(in);
  // Without --config-dir and without HOME the directory list is empty, which shows as nothing
  // after each colon.
  EXPECT_EQ(
      Initialize().err.message(),
      "failed to find or create 'orvidel.conf' in directories: : could not create new file 'orvidel.conf' "
      "in directories: ");
}

// With no data directory given, the store is found under HOME's .local/share/kestrovan.
TEST_F(SettingsTest, AFoundStoreStaysAcrossReloads) {
  ::mkdir((tmp / "conf").c_str(), 0755);
  Write(tmp / "conf/orvidel.conf", "", 0600);
  testing::Restart(
      Inputs({"--config-dir", tmp / "conf", "--log-dir", tmp / "log"}, {{"HOME", tmp / "home"}}));
  ASSERT_FALSE(Initialize().err);
  const std::string first = tmp / "home/.local/share/kestrovan/orvidel.db";
  EXPECT_EQ(StoreFile(), first);
  // The reloaded config names another data directory, yet the store already found is kept and
  // OpenvpnConfig stays beside it.
  Write(tmp / "conf/orvidel.conf", "data-dir = \"" + tmp / "moved" + "\"\n", 0600);
  ASSERT_FALSE(Initialize().err);
  EXPECT_EQ(StoreFile(), first);
  EXPECT_EQ(OpenvpnConfig(), tmp / "home/.local/share/kestrovan/orvidel.ovpn");
  // Once the old file is gone it is made again where it was.
  ::unlink(first.c_str());
  ASSERT_FALSE(Initialize().err);
  EXPECT_EQ(StoreFile(), first);
  EXPECT_TRUE(orvidel::testing::Exists(first));
}

// An empty host name and a store under /proc each add a warning, so the first run returns two.
TEST_F(SettingsTest, WarningsOfEveryRunAreReturned) {
  auto in = Inputs(DirArgs());
  in.args.insert(in.args.end(), {"-s", "/proc/none/x.db"});
  in.hostname = std::string("");
  testing::Restart(in);
  InitResult first = Initialize();
  InitResult second = Initialize();
  ASSERT_EQ(first.warnings.size(), 2u);
  EXPECT_EQ(first.warnings[0], "Could not get hostname from OS:<nil>");
  // The second run returns three warnings, and its last one repeats the first run's store warning.
  ASSERT_EQ(second.warnings.size(), 3u);
  EXPECT_EQ(second.warnings[2], first.warnings[1]);
}

// Only lowercase http or https prefixes pass; httpx passes too, so only the prefix is checked. A
// URL needs a host, a port must be digits or empty, a password is masked as xxxxx, and an empty
// message means accepted.
TEST(ValidateUrl, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "ServerUrl not set"},
      {"htt", "ServerUrl must start with http or https"},
      {"ftp://h", "ServerUrl must start with http or https"},
      {"HTTP://h", "ServerUrl must start with http or https"},
      {"https://", "ServerUrl is not a valid URL: https://"},
      {"http:/path", "ServerUrl is not a valid URL: http:/path"},
      {"http://h h", "ServerUrl is not a valid URL: http://h h"},
      // A port that is no number is refused here as dialling refuses it; a password is never shown.
      {"http://h:abc/", "ServerUrl is not a valid URL: http://h:abc/"},
      {"http://h:80x", "ServerUrl is not a valid URL: http://h:80x"},
      {"http://user:secret@h:abc/", "ServerUrl is not a valid URL: http://user:xxxxx@h:abc/"},
      {"http://user:secret@h/", ""},
      {"http://h:/p", ""},
      {"http://h:8080/p", ""},
      {"httpx://h", ""},
      {"https://kestrovan.example.com/", ""},
      {"http://[::1]:4000", ""},
  };
  // Without the fixture, this test makes its own TempDir and directory arguments, with the program
  // name as the first argument.
  orvidel::testing::TempDir tmp;
  testing::Inputs in;
  in.args = {"orvidel",   "--config-dir", tmp / "c",       "--data-dir", tmp / "d",
             "--log-dir", tmp / "l",      "--program-dir", tmp / "b"};
  testing::Restart(in);
  ASSERT_FALSE(Initialize().err);
  // Each URL is set at Runtime and checked directly, with no new Initialize in between.
  for (const auto& [url, want] : cases) {
    SetString("ServerUrl", url, Source::Runtime, 5);
    EXPECT_EQ(ValidateServerUrl().message(), want) << url;
  }
}

// Validate returns the refusal, puts ServerUrl back to its empty default with source Default, and
// HasChanges then reports the difference.
TEST_F(SettingsTest, ValidateResetsABadUrl) {
  ASSERT_FALSE(Start({"-u", "ftp://h"}).err);
  auto errs = Validate();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].message(), "ServerUrl must start with http or https");
  Var v = Get("ServerUrl");
  EXPECT_EQ(v.CurrentValue, Value::Text(""));
  EXPECT_EQ(v.CurrentSource, Source::Default);
  EXPECT_TRUE(HasChanges());

  // A valid https URL passes and keeps its value.
  ASSERT_FALSE(Start({"-u", "https://h/"}).err);
  EXPECT_TRUE(Validate().empty());
  EXPECT_EQ(ServerUrl(), "https://h/");
}

// ListenPort accepts 1 to 65535, and OpenvpnPort also accepts 0 for none. Values out of range,
// down to the lowest 64-bit integer, are named in the message. Failures come in the order
// ServerUrl, ListenPort, OpenvpnPort, one per key.
TEST_F(SettingsTest, ValidateResetsPortsOutOfRangeAsItResetsABadUrl) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> failures;
  };
  const std::vector<Case> cases = {
      {{"-u", "https://h/", "--listen-port", "65535", "--openvpn-port", "1"}, {}},
      {{"-u", "https://h/", "--listen-port", "1", "--openvpn-port", "65535"}, {}},
      {{"-u", "https://h/", "--listen-port", "99999"},
       {"ListenPort must be a port from 1 to 65535, not 99999"}},
      {{"-u", "https://h/", "--listen-port", "-1"}, {"ListenPort must be a port from 1 to 65535, not -1"}},
      {{"-u", "https://h/", "--openvpn-port", "-9223372036854775808"},
       {"OpenvpnPort must be a port from 1 to 65535, or 0 for none, not -9223372036854775808"}},
      {{"-u", "https://h/", "--openvpn-port", "65536"},
       {"OpenvpnPort must be a port from 1 to 65535, or 0 for none, not 65536"}},
      {{"-u", "kestrovan.example.com", "--listen-port", "70000", "--openvpn-port", "-5"},
       {"ServerUrl must start with http or https", "ListenPort must be a port from 1 to 65535, not 70000",
        "OpenvpnPort must be a port from 1 to 65535, or 0 for none, not -5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    ASSERT_FALSE(Start(c.args).err);
    std::vector<std::string> got;
    for (const base::Error& e : Validate()) got.push_back(e.message());
    EXPECT_EQ(got, c.failures);
    // Whatever was refused is back at its default, so the agent starts and its console can be reached.
    for (const char* key : {"ListenPort", "OpenvpnPort"})
      EXPECT_FALSE(CheckSetting(key, Get(key).CurrentValue));
  }
  // ListenPort returns to its default 3366 with source Default.
  ASSERT_FALSE(Start({"-u", "https://h/", "--listen-port", "99999"}).err);
  Validate();
  Var v = Get("ListenPort");
  EXPECT_EQ(v.CurrentValue, Value::Int(3366));
  EXPECT_EQ(v.CurrentSource, Source::Default);
  EXPECT_TRUE(HasChanges()) << "the start value keeps the refused one";
}

// Print must write the whole table with a single Write call, in key order, with control characters
// escaped and secrets shortened.
TEST_F(SettingsTest, PrintGolden) {
  class Capture : public base::Writer {
   public:
    base::Error Write(std::string_view s) override {
      text += s;
      ++writes;
      return {};
    }
    std::string text;
    int writes = 0;
  };
  testing::Restart([&] {
    auto in = Inputs({"--config-dir", "/c", "--data-dir", tmp / "d", "--log-dir", tmp / "l", "--program-dir",
                      tmp / "b", "-c", tmp / "x.conf", "--sec-code", "abcdef", "-u", "https://u:pw@h/"});
    in.hostname = std::string("");
    return in;
  }());
  ASSERT_FALSE(Initialize().err);
  // Only the first 16 characters of the token are shown, followed by three dots.
  SetString("SiteToken", "head.body." + std::string(40, 'z'), Source::Runtime, 5);
  SetString("ComputerName", "n\xc3\xa9", Source::Runtime, 5);  // widths count characters
  // A line break in a value would forge a log line, and a tab would break the columns.
  SetString("OpenvpnHost", "h\n2006/01/02 15:04:05 [main] x\tz", Source::Runtime, 5);
  Capture out;
  Print(out);
  EXPECT_EQ(out.writes, 1);
  const std::string t = tmp.path();
  // The widest value is the path of the OpenVPN configuration; pad every value cell to it plus one blank.
  auto row = [&](std::string key, std::string value, std::string type, std::string source) {
    // The key column is 21 bytes wide: two blanks, the key and a colon, then fill, so the 15
    // characters of ComputerName: get 6 blanks.
    std::string cell = "  " + key + ":";
    cell.append(21 - cell.size(), ' ');
    std::size_t width = (t + "/d/orvidel.ovpn").size() + 1;
    // The two-character value takes three bytes, so padding by byte length would leave it one
    // blank short.
    std::size_t chars = value == "n\xc3\xa9" ? 2 : value.size();
    cell += value + std::string(width - chars, ' ');
    // The type column is 7 wide: string gets one blank and int64 two.
    cell += type + std::string(7 - type.size(), ' ');
    return cell + "(" + source + ")\n";
  };
  // Unset values print as -, SecCode abcdef shows as a***** and the URL password as xxxxx, and
  // line breaks and tabs print as \n and \t escapes.
  std::string want =
      row("ComputerName", "n\xc3\xa9", "string", "Runtime") +
      row("ConfigDir", "/c", "string", "Command Line") +
      row("ConfigFile", t + "/x.conf", "string", "Command Line") +
      row("DataDir", t + "/d", "string", "Command Line") + row("InstallDir", "-", "string", "Default") +
      row("ListenHost", "127.0.0.1", "string", "Default") + row("ListenPort", "3366", "int64", "Default") +
      row("LogDir", t + "/l", "string", "Command Line") +
      row("LogFile", t + "/l/orvidel.log", "string", "Default") +
      row("OpenvpnConfig", t + "/d/orvidel.ovpn", "string", "Default") +
      row("OpenvpnExecutable", "-", "string", "Default") +
      row("OpenvpnHost", "h\\n2006/01/02 15:04:05 [main] x\\tz", "string", "Runtime") +
      row("OpenvpnPort", "-", "int64", "Default") + row("ProgramDir", t + "/b", "string", "Command Line") +
      row("SecCode", "a*****", "string", "Command Line") +
      row("ServerUrl", "https://u:xxxxx@h/", "string", "Command Line") +
      row("SiteToken", "head.body.zzzzzz...", "string", "Runtime") +
      row("StoreFile", t + "/d/orvidel.db", "string", "Default");
  EXPECT_EQ(out.text, want);
}

}  // namespace
}  // namespace orvidel::config
