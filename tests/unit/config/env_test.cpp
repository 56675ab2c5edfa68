/*
 * Checks the environment layer: which upper-case ORVIDEL_ variables are read, how their text
 * becomes integers or strings, that the environment outranks the configuration file but loses to
 * the command line, that debug mode warns about unparseable integers, and that the usage text
 * matches a fixed listing. Each test restarts the settings through the fixture with its own
 * arguments and environment, so no case sees values left by another.
 */
#include <gmock/gmock.h>

#include "fixture.h"

namespace orvidel::config {
namespace {

// Every case runs a fresh Start, and the setting is compared through its String form, so an
// integer result such as 8080 is checked as the text "8080".
TEST_F(SettingsTest, EnvironmentLayer) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string key;
    std::string want;  // the value in its plain text form
    // The ToString text of the winning source; "Default" means the variable was rejected or
    // ignored and the built-in value stayed.
    std::string source;
  };
  // The integer parser takes base prefixes and underscores: "0x1F90" yields 8080, a leading 0
  // makes "010" octal 8, "0b101" is 5 and "1_000" is 1000. A leading blank or empty text fails and
  // leaves the default 3366. An integer 0 leaves the source at Default while -5 is kept, empty
  // text is ignored but other text keeps its blanks, and a lower-case name is not read at all.
  const std::vector<Case> cases = {
      {"hex", {{"ORVIDEL_LISTEN_PORT", "0x1F90"}}, {}, "ListenPort", "8080", "Environment"},
      {"leading 0 is octal", {{"ORVIDEL_LISTEN_PORT", "010"}}, {}, "ListenPort", "8", "Environment"},
      {"underscores", {{"ORVIDEL_LISTEN_PORT", "1_000"}}, {}, "ListenPort", "1000", "Environment"},
      {"binary", {{"ORVIDEL_LISTEN_PORT", "0b101"}}, {}, "ListenPort", "5", "Environment"},
      {"a blank fails", {{"ORVIDEL_LISTEN_PORT", " 8080"}}, {}, "ListenPort", "3366", "Default"},
      {"empty fails", {{"ORVIDEL_LISTEN_PORT", ""}}, {}, "ListenPort", "3366", "Default"},
      {"0 writes nothing", {{"ORVIDEL_OPENVPN_PORT", "0"}}, {}, "OpenvpnPort", "0", "Default"},
      {"negative is kept", {{"ORVIDEL_OPENVPN_PORT", "-5"}}, {}, "OpenvpnPort", "-5", "Environment"},
      {"empty text is ignored", {{"ORVIDEL_SERVER_URL", ""}}, {}, "ServerUrl", "", "Default"},
      {"text untrimmed", {{"ORVIDEL_OPENVPN_HOST", " vpn "}}, {}, "OpenvpnHost", " vpn ", "Environment"},
      {"lower case is not read", {{"orvidel_server_url", "http://x"}}, {}, "ServerUrl", "", "Default"},
      {"the command line wins",
       {{"ORVIDEL_LISTEN_PORT", "2000"}},
       {"--listen-port", "1000"},
       "ListenPort",
       "1000",
       "Command Line"},
      {"a file setting", {{"ORVIDEL_STORE", tmp / "env.db"}}, {}, "StoreFile", tmp / "env.db", "Environment"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // Stderr is captured and dropped around Start because rejected values may print warnings; a
    // value that fails to parse must still not make Start return an error.
    InitResult r = Start(c.args, c.env);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
    Var v = Get(c.key);
    EXPECT_EQ(v.CurrentValue.String(), c.want) << c.name;
    EXPECT_EQ(ToString(v.CurrentSource), c.source) << c.name;
  }
}

// The file sets both data-dir and listen-port, while the environment sets only DataDir, so the
// file's ListenPort of 1 must survive next to the environment's directory.
TEST_F(SettingsTest, EnvironmentBeatsTheFile) {
  Write(tmp / "orvidel.conf", "data-dir = \"" + tmp / "from-file" + "\"\nlisten-port = 1\n");
  // Restart is used instead of Start because -c names the file directly and no --data-dir argument
  // may compete with the variable.
  testing::Restart(
      Inputs({"-c", tmp / "orvidel.conf", "--log-dir", tmp / "log", "--program-dir", tmp / "bin"},
             {{"ORVIDEL_DATA_DIR", tmp / "from-env"}}));
  ASSERT_FALSE(Initialize().err);
  Var v = Get("DataDir");
  EXPECT_EQ(v.CurrentValue, Value::Text(tmp / "from-env"));
  EXPECT_EQ(v.CurrentSource, Source::Environment);
  // StoreFile follows the DataDir that won, so it lands in the environment's directory.
  EXPECT_EQ(StoreFile(), tmp / "from-env/orvidel.db");
  EXPECT_EQ(ListenPort(), 1);
}

// With debug on, an integer that fails to parse adds a WARNING line that quotes the variable name
// and its raw value, and Initialize still succeeds.
TEST_F(SettingsTest, DebugWarnsAboutUnreadableIntegers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" 8080", "WARNING: Cannot parse integer from 'ORVIDEL_LISTEN_PORT:  8080'\n"},
      {"", "WARNING: Cannot parse integer from 'ORVIDEL_LISTEN_PORT: '\n"},
  };
  for (const auto& [value, line] : cases) {
    auto in = Inputs(DirArgs(), {{"ORVIDEL_LISTEN_PORT", value}});
    in.debug = "true";
    testing::Restart(in);
    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(Initialize().err);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr(line)) << err;
  }
}

// Names appear in alphabetical order and the type column starts one space after the longest name,
// so adding or renaming a variable changes this whole text.
TEST(EnvUsage, Golden) {
  const std::string want =
      "\n"
      "ENVIRONMENT VARIABLES\n"
      "    System environment variables are specified in all caps, with hyphens\n"
      "    replaced with underscores, and prefixed with 'ORVIDEL_'.\n"
      "    \n"
      "    For example:\n"
      "    \n"
      "        --server-url \"https://kestrovan.example.com/\" --log \"/path/to/orvidel.log\"\n"
      "    \n"
      "    can be specified as a system environment variable as:\n"
      "    \n"
      "        ORVIDEL_SERVER_URL=\"https://kestrovan.example.com/\"\n"
      "        ORVIDEL_LOG=\"/path/to/orvidel.log\"\n"
      "\n"
      "    All environment variables and their accepted type:\n"
      "        ORVIDEL_COMPUTER_NAME      string\n"
      "        ORVIDEL_CONFIG             string\n"
      "        ORVIDEL_CONFIG_DIR         string\n"
      "        ORVIDEL_DATA_DIR           string\n"
      "        ORVIDEL_INSTALL_DIR        string\n"
      "        ORVIDEL_LISTEN_HOST        string\n"
      "        ORVIDEL_LISTEN_PORT        int\n"
      "        ORVIDEL_LOG                string\n"
      "        ORVIDEL_LOG_DIR            string\n"
      "        ORVIDEL_OPENVPN_CONFIG     string\n"
      "        ORVIDEL_OPENVPN_EXECUTABLE string\n"
      "        ORVIDEL_OPENVPN_HOST       string\n"
      "        ORVIDEL_OPENVPN_PORT       int\n"
      "        ORVIDEL_PROGRAM_DIR        string\n"
      "        ORVIDEL_SEC_CODE           string\n"
      "        ORVIDEL_SERVER_URL         string\n"
      "        ORVIDEL_SITE_TOKEN         string\n"
      "        ORVIDEL_STORE              string\n";
  EXPECT_EQ(internal::EnvUsage(), want);
}

}  // namespace
}  // namespace orvidel::config
