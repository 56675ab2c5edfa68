/*
 * Covers the settings registry: how priorities decide which write wins, how wrong kinds and
 * unknown keys are reported (an error from Set for a wrong kind, an abort in the other cases),
 * what reads do before initialization, the three reset operations and change tracking, that copies
 * from Get and GetConfig are snapshots, value kinds and equality, source texts, masked display
 * values and the shape of the settings table. Most tests use RegistryTest, whose SetUp has already
 * started the settings from the directory arguments.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "fixture.h"

namespace orvidel::config {
namespace {

using ::testing::HasSubstr;

// A write wins when its priority is equal to or higher than the current one, and only a winning
// write records its source; the file's priority 2 loses to the command line's 4 even when it comes
// later.
TEST_F(RegistryTest, PriorityRule) {
  struct Write {
    int64_t value;
    Source source;
    int priority;
  };
  struct Case {
    std::string name;
    std::vector<Write> writes;
    int64_t want;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"a lower priority is ignored",
       {{1000, Source::CommandLine, 4}, {2000, Source::Environment, 3}},
       1000,
       "Command Line"},
      {"an equal priority replaces", {{1, Source::Runtime, 5}, {2, Source::Runtime, 5}}, 2, "Runtime"},
      {"a higher priority replaces",
       {{1, Source::ConfigFile, 2}, {2, Source::Environment, 3}},
       2,
       "Environment"},
      {"even the file loses to the command line",
       {{9, Source::CommandLine, 4}, {7, Source::ConfigFile, 2}},
       9,
       "Command Line"},
  };
  for (const auto& c : cases) {
    // ResetToDefaultValue drops the priority to 0, so each case starts from the default whatever
    // the previous case left.
    ResetToDefaultValue("ListenPort");
    for (const auto& w : c.writes) SetInt64("ListenPort", w.value, w.source, w.priority);
    EXPECT_EQ(ListenPort(), c.want) << c.name;
    EXPECT_EQ(ToString(Get("ListenPort").CurrentSource), c.source) << c.name;
  }
}

// Set reports a value of the wrong kind, or an empty Value, as an error and leaves the setting
// untouched, while the typed setters abort.
TEST_F(RegistryTest, SetReportsWrongKindWhileSetStringAborts) {
  SetInt64("ListenPort", 4000, Source::CommandLine, 4);
  base::Error err = Set("ListenPort", Value::Text("8080"), Source::Runtime, 5);
  EXPECT_EQ(err.message(), "invalid type for config key: ListenPort");
  EXPECT_EQ(ListenPort(), 4000);
  EXPECT_EQ(Set("ListenPort", Value(), Source::Runtime, 5).message(),
            "invalid type for config key: ListenPort");
  EXPECT_FALSE(Set("ListenPort", Value::Int(8080), Source::Runtime, 5));
  EXPECT_EQ(ListenPort(), 8080);

  // The kind is checked before the priority: a write that would lose still aborts.
  ::testing::internal::CaptureStderr();
  // Priority 0 from Default would lose to the 8080 held at priority 5, yet the call still aborts,
  // so the kind check comes first.
  std::string msg = AbortMessage([] { SetString("ListenPort", "1", Source::Default, 0); });
  std::string err_out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(msg, "Invalid type for config key: ListenPort");
  // The abort also writes its message to stderr behind a date and time prefix.
  EXPECT_THAT(err_out,
              ::testing::MatchesRegex("[0-9/]{10} [0-9:]{8} Invalid type for config key: ListenPort\n"));
  EXPECT_EQ(AbortMessage([] { SetBool("ServerUrl", true, Source::Runtime, 5); }),
            "Invalid type for config key: ServerUrl");
  EXPECT_EQ(ListenPort(), 8080);
}

// Every entry point aborts on an unknown key, Set included, and the registry must still be usable
// afterwards.
TEST_F(RegistryTest, UnknownKeyAbortsAndFreesTheLock) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(AbortMessage([] { GetString("Nope"); }), "Unknown config key: Nope");
  EXPECT_EQ(AbortMessage([] { SetString("Nope", "x", Source::Runtime, 5); }), "Unknown config key: Nope");
  // Set aborts inside, before it could return a failure.
  EXPECT_EQ(AbortMessage([] { (void)Set("Nope", Value::Text("x"), Source::Runtime, 5); }),
            "Unknown config key: Nope");
  EXPECT_EQ(AbortMessage([] { ResetToDefaultValue("Nope"); }), "Unknown config key: Nope");
  std::string err_out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err_out, HasSubstr(" Unknown config key: Nope\n"));
  // Both a reader and a writer get through afterwards: a lock left held would hang here.
  std::atomic<bool> done{false};
  // A fresh thread writes and then reads; a lock left held by an aborted call would stop join from
  // ever returning.
  std::thread t([&] {
    SetString("ServerUrl", "http://h", Source::Runtime, 5);
    done = ServerUrl() == "http://h";
  });
  t.join();
  EXPECT_TRUE(done);
}

// A getter of the wrong kind aborts as well, but unlike a wrong-kind setter it writes nothing to
// stderr.
TEST_F(RegistryTest, GettersOfAnotherKindAbortQuietly) {
  ::testing::internal::CaptureStderr();
  EXPECT_NE(AbortMessage([] { GetInt64("ServerUrl"); }), "");
  EXPECT_NE(AbortMessage([] { GetBool("ListenPort"); }), "");
  EXPECT_NE(AbortMessage([] { GetString("MakeTunnels"); }), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// After Restart without Initialize the typed getters abort without output, while Get still returns
// a Var whose source is Undefined.
TEST_F(SettingsTest, ReadsBeforeTheFirstInitializeAbort) {
  testing::Restart(Inputs());
  ::testing::internal::CaptureStderr();
  EXPECT_NE(AbortMessage([] { ServerUrl(); }), "");
  EXPECT_NE(AbortMessage([] { ListenPort(); }), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ToString(Get("ServerUrl").CurrentSource), "Undefined");
}

// ResetToDefaultValue sets source Default and priority 0, so any later write wins.
// ResetToInitialValue goes back to the value held after startup and clears HasChanges;
// ResetInitialValue instead makes the current value, source and priority the new baseline.
TEST_F(RegistryTest, ResetsIgnorePriorities) {
  SetString("ServerUrl", "http://runtime", Source::Runtime, 5);
  ResetToDefaultValue("ServerUrl");
  Var v = Get("ServerUrl");
  EXPECT_EQ(v.CurrentValue, Value::Text(""));
  EXPECT_EQ(v.CurrentSource, Source::Default);
  EXPECT_EQ(v.Priority, 0);
  SetString("ServerUrl", "http://file", Source::ConfigFile, 2);  // any later write takes effect
  EXPECT_EQ(ServerUrl(), "http://file");

  EXPECT_TRUE(HasChanges());
  ResetToInitialValue("ServerUrl");
  EXPECT_EQ(Get("ServerUrl").CurrentSource, Source::Default);
  EXPECT_FALSE(HasChanges());

  SetString("ComputerName", "other", Source::Runtime, 5);
  EXPECT_TRUE(HasChanges());
  EXPECT_TRUE(Get("ComputerName").IsChanged());
  ResetInitialValue("ComputerName");
  EXPECT_FALSE(HasChanges());
  Var c = Get("ComputerName");
  EXPECT_EQ(c.InitialValue, Value::Text("other"));
  EXPECT_EQ(c.InitialSource, Source::Runtime);
  EXPECT_EQ(c.InitialPriority, 5);
}

// GetConfig and Get return copies: later writes and resets do not reach them, and editing a copy
// leaves the registry as it was. The table holds 22 settings.
TEST_F(RegistryTest, CopiesAreSnapshots) {
  SetString("ServerUrl", "http://before", Source::Runtime, 5);
  auto all = GetConfig();
  Var one = Get("ServerUrl");
  EXPECT_EQ(all.size(), 22u);
  SetString("ServerUrl", "http://after", Source::Runtime, 5);
  ResetToDefaultValue("ServerUrl");
  EXPECT_EQ(all.at("ServerUrl").CurrentValue, Value::Text("http://before"));
  EXPECT_EQ(all.at("ServerUrl").CurrentSource, Source::Runtime);
  EXPECT_EQ(all.at("ServerUrl").Priority, 5);
  EXPECT_EQ(one.CurrentValue, Value::Text("http://before"));
  all.at("ListenPort").CurrentValue = Value::Int(1);
  EXPECT_EQ(ListenPort(), 3366);
}

// Equality needs the same kind and value: text "0", integer 0 and false all differ, and an empty
// Value, whose kind is "", differs from empty text. Asking an integer for its text aborts.
TEST(Values, KindsAndEquality) {
  EXPECT_EQ(Value::Text("1").Kind(), "string");
  EXPECT_EQ(Value::Int(1).Kind(), "int64");
  EXPECT_EQ(Value::Bool(true).Kind(), "bool");
  EXPECT_EQ(Value().Kind(), "");
  EXPECT_FALSE(Value::Text("0") == Value::Int(0));
  EXPECT_FALSE(Value::Int(0) == Value::Bool(false));
  EXPECT_FALSE(Value() == Value::Text(""));
  EXPECT_TRUE(Value::Text("a") == Value::Text("a"));
  EXPECT_NE(AbortMessage([] { Value::Int(1).text(); }), "");
}

// Any number outside 1 to 7, such as 0, 8 or -1, gives "Undefined".
TEST(Sources, Texts) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "Undefined"},   {1, "Default"},     {2, "Runtime"},          {3, "Command Line"},
      {4, "Environment"}, {5, "Config File"}, {6, "Windows Registry"}, {7, "Windows Group Policy"},
      {8, "Undefined"},   {-1, "Undefined"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(ToString(static_cast<Source>(n)), text) << n;
}

// Zero, empty text and false print "-"; ports and the URL print as they are. SecCode "abc" becomes
// six asterisks and "abcdef" keeps only its first character; the token "a.b." plus 32 characters
// keeps "a.b.", six characters and "...", while "x" becomes five asterisks.
TEST_F(RegistryTest, ObfuscatedValue) {
  const std::string sig(32, 'c');
  struct Case {
    std::string key;
    Value value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"OpenvpnPort", Value::Int(0), "-"},
      {"ListenPort", Value::Int(3366), "3366"},
      {"OpenvpnPort", Value::Int(-5), "-5"},
      {"SecCode", Value::Text(""), "-"},
      {"SecCode", Value::Text("abc"), "******"},
      {"SecCode", Value::Text("abcdef"), "a*****"},
      {"SiteToken", Value::Text("a.b." + sig), "a.b.cccccc..."},
      {"SiteToken", Value::Text("x"), "*****"},
      {"ServerUrl", Value::Text(""), "-"},
      {"ServerUrl", Value::Text("http://h"), "http://h"},
      {"MakeTunnels", Value::Bool(false), "-"},
      {"MakeTunnels", Value::Bool(true), "true"},
  };
  for (const auto& c : cases) {
    // Runtime at priority 5 is as high as any write before it, so each Set takes effect.
    ASSERT_FALSE(Set(c.key, c.value, Source::Runtime, 5));
    EXPECT_EQ(Get(c.key).ObfuscatedValue(), c.want) << c.key << " " << c.value.String();
  }
  // A copy shares the mask.
  Var copy = Get("SecCode");
  EXPECT_TRUE(copy.obfuscateFunc);
}

// A setting is visible exactly when it is editable and has a description, and its default's kind
// equals its declared Type; 18 of the 22 are visible, and the four one-shot settings are hidden.
TEST_F(RegistryTest, Table) {
  auto all = GetConfig();
  std::vector<std::string> visible;
  for (const auto& [key, v] : all) {
    if (v.Visible) visible.push_back(key);
    EXPECT_EQ(v.Visible, v.Editable) << key;
    EXPECT_EQ(v.Visible, !v.Description.empty()) << key;
    EXPECT_EQ(v.DefaultValue.Kind(), v.Type) << key;
  }
  EXPECT_EQ(visible.size(), 18u);
  for (const char* hidden : {"ServiceCommand", "MakeTunnels", "MakeTunnel", "RemoveTunnels"}) {
    EXPECT_FALSE(all.at(hidden).Visible) << hidden;
  }
  EXPECT_EQ(ListenHost(), "127.0.0.1");
  EXPECT_EQ(ListenPort(), 3366);
  EXPECT_EQ(OpenvpnPort(), 0);
  EXPECT_EQ(ComputerName(), "testhost");
  EXPECT_THAT(all.at("ServerUrl").Description,
              ::testing::EndsWith(" Example: 'https://kestrovan.example.com/'."));
  // No environment variable feeds a one-shot setting.
  for (const auto& [name, row] : internal::EnvVars()) EXPECT_TRUE(all.at(row.configKey).Visible) << name;
  // There are 18 environment variables, as many as the visible settings and as the rows of the
  // usage listing.
  EXPECT_EQ(internal::EnvVars().size(), 18u);
}

}  // namespace
}  // namespace orvidel::config
