/*
 * Checks command-line parsing into settings, how the SettingsTest fixture's Start and Initialize
 * use the parsed values, the exits for version, help and bad flags, and the help text's directory
 * lists. ParseArgs returns a ParseOutcome with a kind, an error line and one Value per option row
 * of internal::Options, and Parsed finds the row that writes a given setting. Initialize resets to
 * the defaults and applies the command line parsed at the start again.
 */
#include <gmock/gmock.h>

#include "fixture.h"

namespace orvidel::config {
namespace {

using internal::ParseArgs;
using internal::ParseOutcome;

// The value parsed for the option row that writes `setting`.
Value Parsed(const ParseOutcome& o, const std::string& setting) {
  // o.values is indexed like Options(), so a row's index picks its value. Rows with no setting are
  // skipped, and the name is compared by content.
  const auto& opts = internal::Options();
  for (std::size_t i = 0; i < opts.size(); ++i) {
    if (opts[i].setting && setting == opts[i].setting) return o.values.at(i);
  }
  ADD_FAILURE() << "no option for " << setting;
  return {};
}

TEST(CommandLineParse, Outcomes) {
  const std::string nines(20, '9');
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string line;                        // for errors
    std::map<std::string, Value> want = {};  // settings that the parse fills
  };
  // Flags take one or two dashes and a value after "=" or in the next argument, and that argument
  // is taken even if it begins with "-". Numbers follow ParseInt, and booleans take a value only
  // after "=". The last repeat wins, and names are case-sensitive. "--", a lone "-" or the first
  // non-option ends the parse, so later flags are ignored. Help ends the parse with kHelp, but an
  // undefined flag before it gives the error. Error lines escape control bytes in the value
  // ("\x01").
  const std::vector<Case> cases = {
      {{}, ParseOutcome::kOk, ""},
      {{"--listen-port", "0"}, ParseOutcome::kOk, "", {{"ListenPort", Value::Int(0)}}},
      {{"--listen-port="}, ParseOutcome::kError, "invalid value \"\" for flag -listen-port: parse error"},
      {{"--listen-port", "0x1F90"}, ParseOutcome::kOk, "", {{"ListenPort", Value::Int(8080)}}},
      {{"-listen-port=1_000"}, ParseOutcome::kOk, "", {{"ListenPort", Value::Int(1000)}}},
      {{"--openvpn-port", "-0o17"}, ParseOutcome::kOk, "", {{"OpenvpnPort", Value::Int(-15)}}},
      {{"--listen-port", nines},
       ParseOutcome::kError,
       "invalid value \"" + nines + "\" for flag -listen-port: value out of range"},
      {{"--listen-port=\x01"},
       ParseOutcome::kError,
       "invalid value \"\\x01\" for flag -listen-port: parse error"},
      {{"--listen-port", " 8080"},
       ParseOutcome::kError,
       "invalid value \" 8080\" for flag -listen-port: parse error"},
      {{"--make-tunnels=yes"},
       ParseOutcome::kError,
       "invalid boolean value \"yes\" for -make-tunnels: parse error"},
      {{"--make-tunnels=false"}, ParseOutcome::kOk, "", {{"MakeTunnels", Value::Bool(false)}}},
      {{"--make-tunnels=T"}, ParseOutcome::kOk, "", {{"MakeTunnels", Value::Bool(true)}}},
      // A flag takes no separate argument: "false" is the first non-option and ends the parse.
      {{"--make-tunnels", "false", "-c", "x"},
       ParseOutcome::kOk,
       "",
       {{"MakeTunnels", Value::Bool(true)}, {"ConfigFile", Value::Text("")}}},
      {{"extra", "--server-url", "http://h"}, ParseOutcome::kOk, "", {{"ServerUrl", Value::Text("")}}},
      {{"-", "--server-url", "http://h"}, ParseOutcome::kOk, "", {{"ServerUrl", Value::Text("")}}},
      {{"--", "--bogus"}, ParseOutcome::kOk, ""},
      {{"-c", "a", "--config", "b"}, ParseOutcome::kOk, "", {{"ConfigFile", Value::Text("b")}}},
      {{"-c", "-x"}, ParseOutcome::kOk, "", {{"ConfigFile", Value::Text("-x")}}},
      {{"-c", "--"}, ParseOutcome::kOk, "", {{"ConfigFile", Value::Text("--")}}},
      {{"-c=a=b"}, ParseOutcome::kOk, "", {{"ConfigFile", Value::Text("a=b")}}},
      {{"-c="}, ParseOutcome::kOk, "", {{"ConfigFile", Value::Text("")}}},
      {{"-u", "http://h", "-s", "/s", "-l", "/l"},
       ParseOutcome::kOk,
       "",
       {{"ServerUrl", Value::Text("http://h")},
        {"StoreFile", Value::Text("/s")},
        {"LogFile", Value::Text("/l")}}},
      {{"-c"}, ParseOutcome::kError, "flag needs an argument: -c"},
      {{"--listen-port"}, ParseOutcome::kError, "flag needs an argument: -listen-port"},
      {{"---x"}, ParseOutcome::kError, "bad flag syntax: ---x"},
      {{"-=x"}, ParseOutcome::kError, "bad flag syntax: -=x"},
      {{"--=x"}, ParseOutcome::kError, "bad flag syntax: --=x"},
      {{"--bogus"}, ParseOutcome::kError, "flag provided but not defined: -bogus"},
      {{"--Config", "x"}, ParseOutcome::kError, "flag provided but not defined: -Config"},
      {{"--bogus", "-h"}, ParseOutcome::kError, "flag provided but not defined: -bogus"},
      {{"-h", "--bogus"}, ParseOutcome::kHelp, ""},
      {{"--help=no"}, ParseOutcome::kHelp, ""},
      {{"-help"}, ParseOutcome::kHelp, ""},
      {{"--h"}, ParseOutcome::kHelp, ""},
      {{"-v", "--bogus"}, ParseOutcome::kError, "flag provided but not defined: -bogus"},
      {{"-v", "-h"}, ParseOutcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    ParseOutcome o = ParseArgs(c.args);
    EXPECT_EQ(o.kind, c.kind) << label;
    EXPECT_EQ(o.line, c.line) << label;
    // Values are compared only on kOk, and cases without want check only kind and line.
    if (o.kind != ParseOutcome::kOk) continue;
    for (const auto& [setting, v] : c.want) EXPECT_EQ(Parsed(o, setting), v) << label << " " << setting;
  }
  // Row 0 of the options holds the version flag.
  ParseOutcome v = ParseArgs({"--version"});
  EXPECT_EQ(v.values.at(0), Value::Bool(true));
}

// The last --listen-port wins (1234), and an empty --listen-host counts as not given, so its
// default stays.
TEST_F(SettingsTest, CommandLineIsAppliedAtEveryInitializeButParsedOnce) {
  ASSERT_FALSE(Start({"--listen-port", "0x1F90", "--listen-port", "1234", "-u", "http://cli",
                      "--make-tunnels", "--listen-host", ""})
                   .err);
  EXPECT_EQ(ListenPort(), 1234);
  EXPECT_TRUE(MakeTunnels());
  EXPECT_EQ(ListenHost(), "127.0.0.1");  // the empty text means "not given"
  Var v = Get("ServerUrl");
  EXPECT_EQ(v.CurrentSource, Source::CommandLine);
  // Command-line values carry priority 4; the runtime value below uses 5.
  EXPECT_EQ(v.Priority, 4);

  // A reload starts from the defaults and applies the values parsed at the start again.
  SetString("ServerUrl", "http://runtime", Source::Runtime, 5);
  // The reload drops the runtime value despite its higher priority, because it starts again from
  // the defaults.
  ASSERT_FALSE(Initialize().err);
  v = Get("ServerUrl");
  EXPECT_EQ(v.CurrentValue, Value::Text("http://cli"));
  EXPECT_EQ(v.CurrentSource, Source::CommandLine);
  EXPECT_EQ(v.Priority, 4);
}

// In this fixture an exit throws testing::ExitCalled with the code. The version goes to stdout
// with code 0 even when other flags follow -v, help goes to stderr with 0, and an undefined flag
// writes its error and the usage to stderr with 2.
TEST_F(SettingsTest, VersionHelpAndErrorsEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_prefix, err_prefix;
  };
  const std::vector<Case> cases = {
      {{"-v"}, 0, "Kestrovan Agent 2.0.0-rc.1\n", ""},
      {{"-v", "--server-url", "x"}, 0, "Kestrovan Agent 2.0.0-rc.1\n", ""},
      {{"--help"}, 0, "", "Usage: /opt/orvidel [options]\n\nConfiguration"},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage: /opt/orvidel [options]\n"},
  };
  for (const auto& c : cases) {
    auto in = Inputs(c.args);
    // args[0] is the program name that the usage line shows.
    in.args[0] = "/opt/orvidel";
    in.version = "2.0.0-rc.1";
    testing::Restart(in);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = -1;
    try {
      Initialize();
    } catch (const testing::ExitCalled& e) {
      code = e.code;
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(code, c.code) << label;
    // Only prefixes are compared, since the usage text is long; when no stdout is expected, stdout
    // must be empty.
    EXPECT_EQ(out.substr(0, c.out_prefix.size()), c.out_prefix) << label;
    if (c.out_prefix.empty()) {
      EXPECT_EQ(out, "") << label;
    }
    EXPECT_EQ(err.substr(0, c.err_prefix.size()), c.err_prefix) << label;
    // Nothing was touched: the directory lists point into a place no test made.
    EXPECT_FALSE(orvidel::testing::Exists(tmp / "conf")) << label;
  }
}

TEST(HelpText, DirectoryLists) {
  // The arguments are the program name and the config, data, log and program directory lists; an
  // empty list still prints its heading.
  std::string help = internal::HelpText("orv", {"/etc/kestrovan", "/root/.config/kestrovan"}, {}, {"/l"},
                                        {"/usr/local/sbin", "/usr/sbin"});
  EXPECT_THAT(help, ::testing::StartsWith("Usage: orv [options]\n"));
  EXPECT_THAT(help, ::testing::HasSubstr("\nDEFAULT DIRECTORIES\n"
                                         "    CONFIG:\n"
                                         "        /etc/kestrovan\n"
                                         "        /root/.config/kestrovan\n"
                                         "    DATA:\n"
                                         "    LOG:\n"
                                         "        /l\n"
                                         "    PROGRAM:\n"
                                         "        /usr/local/sbin\n"
                                         "        /usr/sbin\n"
                                         "\n"
                                         "CONFIG FILES\n"));
  // The environment-variable usage closes the help text.
  EXPECT_THAT(help, ::testing::EndsWith(internal::EnvUsage()));
  EXPECT_THAT(help, ::testing::HasSubstr("  --service-command string  Control the system service: \n"));
}

}  // namespace
}  // namespace orvidel::config
