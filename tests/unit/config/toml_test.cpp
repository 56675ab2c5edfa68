/*
 * Tests the agent's configuration file: reading keys into variables together with the source that
 * set them, refusing a whole file over a wrong kind or bad syntax, bounding nesting depth when
 * decoding on a spawned task, comparing keys by case folding, encoding values to TOML byte for
 * byte, and saving. Fixture tests start the configuration from given file text with StartWith and
 * inspect the result through Get, which returns a current value and its source. Save tests then
 * call Initialize again to check that the written file reads back. Encoding is checked by the
 * project's own decoder and, when python3 is installed, by Python's tomllib.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/spawn.h"
#include "fixture.h"

namespace orvidel::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(ConfigFileTest, Reading) {
  const std::string sig(32, 'c');
  struct Case {
    std::string name, text, key, want, source;
  };
  // Each case starts from fresh file text and checks one key. A value equal to the default, such
  // as 3366 for ListenPort, reports source "Default" when the file left it unset. Zero counts as
  // unset, as the empty string does for server-url. In the hex case, 0x1CD1 is 1*4096 + 12*256 +
  // 13*16 + 1 = 7377.
  const std::vector<Case> cases = {
      {"integer", "listen-port = 8080\nserver-url = \"\"\n", "ListenPort", "8080", "Config File"},
      {"the empty text sets nothing", "listen-port = 8080\nserver-url = \"\"\n", "ServerUrl", "", "Default"},
      {"keys ignore case", "LISTEN-PORT = 8080", "ListenPort", "8080", "Config File"},
      {"other spellings are no keys", "listen_port = 8080", "ListenPort", "3366", "Default"},
      {"any integer form", "openvpn-port = 0x1CD1", "OpenvpnPort", "7377", "Config File"},
      {"underscores and sign", "openvpn-port = +1_000", "OpenvpnPort", "1000", "Config File"},
      {"0 sets nothing", "openvpn-port = 0", "OpenvpnPort", "0", "Default"},
      {"long s folds to s",
       "\"\xc5\xbf"
       "ec-code\" = \"x\"",
       "SecCode", "x", "Config File"},
      {"Kelvin sign folds to k",
       "\"site-to\xe2\x84\xaa"
       "en\" = \"t\"",
       "SiteToken", "t", "Config File"},
      {"tables are not looked into", "[web]\nport = 1\nlisten-port = 2\n", "ListenPort", "3366", "Default"},
      {"a key after a table belongs to it", "server-url = \"http://a\"\n[x]\nlisten-port = 5\n", "ListenPort",
       "3366", "Default"},
      {"comments and blank lines", "# hi\n\n  store = \"" + tmp / "s.db" + "\" # there\n", "StoreFile",
       tmp / "s.db", "Config File"},
      {"an empty file", "", "ListenHost", "127.0.0.1", "Default"},
      {"NUL in a string", "computer-name = \"a\\u0000b\"", "ComputerName", std::string("a\0b", 3),
       "Config File"},
  };
  for (const auto& c : cases) {
    // StartWith writes the text as the config file and initialises from it. The error must be
    // empty before the value is inspected.
    InitResult r = StartWith(c.text);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
    Var v = Get(c.key);
    // Comparing through String() lets integer and text cases share one want column. The NUL case
    // builds want with an explicit length of 3 so that the embedded zero byte is kept.
    EXPECT_EQ(v.CurrentValue.String(), c.want) << c.name;
    EXPECT_EQ(ToString(v.CurrentSource), c.source) << c.name;
  }
}

TEST_F(ConfigFileTest, ValuesOfTheWrongKindOrBadSyntaxFailTheStart) {
  struct Case {
    std::string text, needle;
  };
  const std::vector<Case> cases = {
      {"listen-port = \"8080\"", "\"listen-port\" needs an integer, not a string"},
      {"listen-port = 8080.0", "\"listen-port\" needs an integer, not a float"},
      {"[listen-port]\nx = 1", "\"listen-port\" needs an integer, not a table"},
      {"server-url = 1", "\"server-url\" needs a string, not an integer"},
      {"SERVER-URL = true", "\"SERVER-URL\" needs a string, not a boolean"},
      {"store = [\"a\"]", "\"store\" needs a string, not an array"},
      {"log = 1979-05-27", "\"log\" needs a string, not a date"},
      {"listen-port = 1\nlisten-port = 2\n", conf() + ":2:"},
      {"server-url = \"\xff\"", conf() + ":1:"},
      {"= 1", conf() + ":1:"},
      // Typos that once ended the process inside the TOML library.
      {"[!]", conf() + ":1:2: expected a key"},
      {"caf\xc3\xa9 = 1", conf() + ":1:4: expected \"=\""},
      {"t = 1979-05-27TA7:32:00Z", conf() + ":1:5: invalid date-time"},
  };
  for (const auto& c : cases) {
    InitResult r = StartWith(c.text);
    // Every failure, whether of kind or of syntax, gets the same prefix followed by the config
    // path.
    EXPECT_THAT(r.err.message(), StartsWith("error decoding config file: " + conf() + ":")) << c.text;
    EXPECT_THAT(r.err.message(), HasSubstr(c.needle)) << c.text;
  }
  // Nothing of a failing file is applied.
  InitResult r = StartWith("server-url = \"http://h\"\nlisten-port = \"x\"\n");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(ServerUrl(), "");
}

// A reload reads the file on a task with a small stack, where a reader's recursion over deep structures would
// end the process; such documents get an error instead, and ordinary nesting still reads.
TEST(ConfigDecoding, DeepNestingIsRefusedOnATaskStack) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name, doc, error;  // error: "" when the document decodes
  };
  // The limit is 32 levels. "at the limit" has a key of 32 parts and 32 nested arrays, and it
  // decodes. Each error points where level 33 begins. In the dotted key, part n's dot sits at
  // column 2n-2, so part 33 is at column 64; the table header's leading bracket makes that 65. The
  // inline tables' 33rd brace is at 4 + 32*5 + 1 = 165. Line k of the array case opens bracket k,
  // giving 33:1.
  const std::vector<Case> cases = {
      {"a dotted key of many parts", "listen-port = 1\nx" + repeat(".a", 100000) + " = 1\n",
       "mem.toml:2:64: nested deeper than 32 levels"},
      {"a table header of many parts", "[x" + repeat(".a", 5000) + "]\n",
       "mem.toml:1:65: nested deeper than 32 levels"},
      {"deep inline tables", "x = " + repeat("{a = ", 200) + "1" + repeat("}", 200),
       "mem.toml:1:165: nested deeper than 32 levels"},
      {"deep arrays over lines", "x = " + repeat("[\n", 250) + repeat("]", 250),
       "mem.toml:33:1: nested deeper than 32 levels"},
      {"at the limit",
       "x" + repeat(".a", 31) + " = " + repeat("[", 32) + repeat("]", 32) + "\nlisten-port = 7\n", ""},
      {"brackets and dots in strings and comments do not count",
       "[a.b]\nc.d = [[1.5, 2.5], [\"" + repeat("[{.", 40) + "\", {e = '" + repeat("[.", 40) + "'}]]\n# " +
           repeat("[{.", 40) + "\ns = \"\"\"\n" + repeat("[\\\"\"\" .", 40) + "\"\"\"\"\"\nt = '''" +
           repeat("{.", 40) + "'''\n",
       ""},
  };
  for (const auto& c : cases) {
    std::promise<base::Result<internal::AgentConfig>> done;
    auto result = done.get_future();
    // The document is captured by value so the task does not depend on the loop's current case.
    // The promise carries the decoder's result back to the test thread.
    base::Spawn([&done, doc = c.doc] { done.set_value(internal::DecodeAgentConfig(doc, "mem.toml")); });
    // The bounded wait makes a decode that never finishes fail this case instead of hanging the
    // test run.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name;
    auto decoded = result.get();
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded.ok()) << c.name;
      EXPECT_EQ(decoded.error().message(), c.error) << c.name;
    }
  }
}

TEST(ConfigKeys, FoldEquals) {
  struct Case {
    std::string key, file_key;
    bool want;
  };
  // Keys must match whole: a shorter key, a longer key, or an underscore in place of a hyphen all
  // compare unequal. The non-ASCII rows show that only some characters fold onto ASCII letters.
  const std::vector<Case> cases = {
      {"sec-code", "sec-code", true},
      {"SEC-CODE", "sec-code", true},
      {"Sec-Code", "sec-code", true},
      {"\xc5\xbf"
       "ec-code",
       "sec-code", true},
      {"site-to\xe2\x84\xaa"
       "en",
       "site-token", true},
      {"sec_code", "sec-code", false},
      {"sec-cod", "sec-code", false},
      {"sec-codes", "sec-code", false},
      {"\xc3\xa9", "e", false},
      {"\xff", "s", false},
      {"\xc4\xb1p", "ip", false},  // dotless i does not fold to i
  };
  for (const auto& c : cases) EXPECT_EQ(internal::KeyFoldEquals(c.key, c.file_key), c.want) << c.key;
}

TEST(ConfigEncoding, ExactBytes) {
  // std::map iterates in key order, so listen-host is written before listen-port. Each entry
  // becomes one "key = value" line ending in a newline.
  std::map<std::string, Value> values = {
      {"listen-host", Value::Text("127.0.0.1")},
      {"listen-port", Value::Int(8080)},
  };
  EXPECT_EQ(internal::EncodeToml(values), "listen-host = \"127.0.0.1\"\nlisten-port = 8080\n");
  EXPECT_EQ(internal::EncodeToml({}), "");
  EXPECT_EQ(internal::EncodeToml({{"openvpn-port", Value::Int(-5)}}), "openvpn-port = -5\n");
  EXPECT_EQ(internal::EncodeToml({{"sec-code", Value::Text("a\"b\\c\td\x1b\x7f\b\n\f\r\x01\xc3\xa9\xff")}}),
            "sec-code = \"a\\\"b\\\\c\\td\\u001b\\u007f\\b\\n\\f\\r\\u0001\xc3\xa9\xff\"\n");
}

// Every byte from 0x00 to 0x7F, quotes, backslashes and UTF-8, read back by our reader and by Python's
// tomllib.
TEST(ConfigEncoding, RoundTripWithAnIndependentReader) {
  std::string all;
  // This string holds every byte from 0x00 through 0x7F, NUL and all control characters included.
  for (int b = 0; b < 0x80; ++b) all += static_cast<char>(b);
  const std::vector<std::string> texts = {
      all, "\"quoted\" \\back\\slash\\", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\x91", "'single'", "",
  };
  std::map<std::string, Value> values;
  const char* keys[] = {"computer-name", "data-dir", "server-url", "sec-code", "site-token"};
  // texts and keys pair by index, five of each. listen-port gets the lowest int64 value so that
  // the extreme integer also makes the round trip.
  for (std::size_t i = 0; i < texts.size(); ++i) values[keys[i]] = Value::Text(texts[i]);
  values["listen-port"] = Value::Int(-9223372036854775807LL - 1);
  std::string doc = internal::EncodeToml(values);

  auto decoded = internal::DecodeAgentConfig(doc, "mem.toml");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  const auto& fields = internal::FileFields();
  // FileFields gives the decoded record's field order, and decoded is indexed by the same
  // position. Only keys that were put into values are compared.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = values.find(fields[i].key);
    if (it != values.end()) {
      EXPECT_EQ((*decoded)[i], it->second) << fields[i].key;
    }
  }

  if (!orvidel::testing::HaveCommand("python3")) GTEST_SKIP() << "python3 is missing";
  orvidel::testing::TempDir dir;
  orvidel::testing::WriteFile(dir / "c.toml", doc);
  std::string expect;
  // Each expected text goes to Python as hex so that newlines, control bytes and '=' inside the
  // texts cannot break the line-based want file.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string hex;
    for (unsigned char ch : texts[i]) {
      static const char* h = "0123456789abcdef";
      hex += h[ch >> 4];
      hex += h[ch & 15];
    }
    expect += std::string(keys[i]) + "=" + hex + "\n";
  }
  orvidel::testing::WriteFile(dir / "want.txt", expect);
  // The script lists keys whose decoded UTF-8 bytes differ and exits 1 if any do. It also asserts
  // the lowest integer and that the document holds exactly the five text keys plus listen-port.
  const char* script =
      "import sys, tomllib\n"
      "doc = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "want = dict(l.split('=', 1) for l in open(sys.argv[2]).read().splitlines())\n"
      "bad = [k for k, v in want.items() if doc[k].encode() != bytes.fromhex(v)]\n"
      "assert doc['listen-port'] == -9223372036854775808, doc['listen-port']\n"
      "assert len(doc) == len(want) + 1, sorted(doc)\n"
      "print(bad)\n"
      "sys.exit(1 if bad else 0)\n";
  auto r = orvidel::testing::Run({"python3", "-c", script, dir / "c.toml", dir / "want.txt"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(ConfigFileTest, SaveWritesFileAndRuntimeValuesOnly) {
  // Five keys come from the file, sec-code from the command line and server-url from the
  // environment. The saved file keeps only file and run-time values, sorted by key. So sec-code
  // and server-url are left out, and openvpn-host is left out once it is reset.
  ASSERT_FALSE(StartWith("listen-host = \"0.0.0.0\"\nlisten-port = 1\nserver-url = \"http://file\"\n"
                         "computer-name = \"from-file\"\nopenvpn-host = \"vpn\"\n",
                         {"--sec-code", "cli-secret"}, {{"ORVIDEL_SERVER_URL", "http://env"}})
                   .err);
  SetString("ComputerName", "runtime-name", Source::Runtime, 5);
  SetString("SiteToken", "", Source::Runtime, 5);  // a run-time value counts even when empty
  ResetToDefaultValue("OpenvpnHost");              // reset in the console: dropped
  auto r = SaveConfig();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, conf());
  EXPECT_EQ(Read(conf()),
            "computer-name = \"runtime-name\"\n"
            "listen-host = \"0.0.0.0\"\n"
            "listen-port = 1\n"
            "site-token = \"\"\n");

  // Read again at the next start: run-time values come back from the file.
  ASSERT_FALSE(Initialize().err);
  Var name = Get("ComputerName");
  EXPECT_EQ(name.CurrentValue, Value::Text("runtime-name"));
  EXPECT_EQ(name.CurrentSource, Source::ConfigFile);
}

TEST_F(ConfigFileTest, SavedFileSettingsAreReadBack) {
  ASSERT_FALSE(StartWith("").err);
  SetString("LogFile", tmp / "logs/a.log", Source::Runtime, 5);
  SetString("StoreFile", tmp / "s.db", Source::Runtime, 5);
  SetString("ConfigDir", tmp / "other", Source::Runtime, 5);  // no key in the file: gone after a reload
  ASSERT_TRUE(SaveConfig().ok());
  // Only log and store have file keys, so ConfigDir is not written.
  EXPECT_EQ(Read(conf()), "log = \"" + tmp / "logs/a.log" + "\"\nstore = \"" + tmp / "s.db" + "\"\n");
  ASSERT_FALSE(Initialize().err);
  EXPECT_EQ(LogFile(), tmp / "logs/a.log");
  EXPECT_EQ(StoreFile(), tmp / "s.db");
  EXPECT_EQ(Get("StoreFile").CurrentSource, Source::ConfigFile);
  EXPECT_EQ(GetString("ConfigDir"), tmp / "conf");  // the command line's again
}

TEST_F(ConfigFileTest, NothingToSaveGivesAnEmptyFile) {
  // The environment's 6 overrides the file's 5, so no value has a savable source. The file is
  // still rewritten, as an empty file.
  ASSERT_FALSE(StartWith("listen-port = 5\n", {}, {{"ORVIDEL_LISTEN_PORT", "6"}}).err);
  ASSERT_TRUE(SaveConfig().ok());
  EXPECT_EQ(Read(conf()), "");
}

TEST_F(ConfigFileTest, SaveKeepsModeLinkAndOwnerAndMakesNewFilesPrivate) {
  // With umask 022, a file created as 0666 would end up 0644. Getting 0600 therefore shows that
  // the save picks the private mode itself.
  ScopedUmask mask(022);
  ASSERT_FALSE(StartWith("").err);
  SetString("ServerUrl", "http://h", Source::Runtime, 5);

  // An administrator's 0644 stays.
  ::chmod(conf().c_str(), 0644);
  ASSERT_TRUE(SaveConfig().ok());
  EXPECT_EQ(orvidel::testing::FileMode(conf()), 0644);

  // A link stays a link, and the file it names gets the contents.
  std::string real = tmp / "real.conf";
  Write(real, "", 0640);
  ::chmod(real.c_str(), 0640);
  ::unlink(conf().c_str());
  // The link is relative to the config's directory. lstat then proves that the link itself
  // survives and the save wrote through to its target.
  ASSERT_EQ(::symlink("../real.conf", conf().c_str()), 0);
  ASSERT_TRUE(SaveConfig().ok());
  struct stat st;
  ASSERT_EQ(::lstat(conf().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read(real), "server-url = \"http://h\"\n");
  EXPECT_EQ(orvidel::testing::FileMode(real), 0640);

  // A missing file is made 0600.
  ::unlink(conf().c_str());
  ASSERT_TRUE(SaveConfig().ok());
  EXPECT_EQ(orvidel::testing::FileMode(conf()), 0600);
  EXPECT_EQ(Read(conf()), "server-url = \"http://h\"\n");
}

TEST_F(ConfigFileTest, AFailedSaveLeavesNoTemporaryFile) {
  ASSERT_FALSE(StartWith("").err);
  std::string dir = tmp / "target-is-dir";
  // The target is a directory, so the final rename fails. The listing of tmp then checks that the
  // file written before the rename was removed.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  SetString("ConfigFile", dir, Source::Runtime, 5);
  auto r = SaveConfig();
  EXPECT_THAT(r.error().message(), StartsWith("rename "));
  EXPECT_THAT(r.error().message(), HasSubstr(": is a directory"));
  auto listing = orvidel::testing::Run({"ls", "-A", tmp.path()});
  EXPECT_EQ(listing.out.find(".tmp"), std::string::npos) << listing.out;

  SetString("ConfigFile", "/proc/none-here/orvidel.conf", Source::Runtime, 5);
  // Nothing can be created under /proc, so the save fails while creating the parent directory, and
  // the message names that directory.
  EXPECT_EQ(SaveConfig().error().message(), "mkdir /proc/none-here: no such file or directory");
}

}  // namespace
}  // namespace orvidel::config
