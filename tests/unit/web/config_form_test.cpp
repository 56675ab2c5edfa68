// The configuration pages: parsing what the edit form sends, the decisions that write it into the settings
// registry, the locked fields, and the secrets that never reach the browser.

#include <gtest/gtest.h>

#include <climits>

#include "base/panic.h"
#include "config/config.h"
#include "config/testing.h"
#include "net/url.h"
#include "recorder.h"
#include "support/log_capture.h"
#include "support/support.h"
#include "web/config.h"

namespace orvidel::web {
namespace {

using config::Source;
using config::Value;
using testing::MakeRequest;
using testing::Recorder;

// The test SecretsTravelOnlyAsMasks checks that the mask of this token is its first sixteen
// characters followed by "...".
const char kSiteToken[] = "site.part.0123456789abcdefghijklmnopqrstuvwxyz";

// Empty text gives an empty Value, not an error, for every type. int64 takes only plain decimal
// with one optional sign, no spaces, and fits the full int64 range. string is trimmed, including
// non-ASCII spaces, and must be valid UTF-8. bool accepts a fixed set of spellings with no
// trimming.
TEST(ParseField, EachTypeAndItsMessages) {
  const std::string number = "please provide a valid number";
  const std::string boolean = "please provide a valid boolean value (1, t, true or 0, f, false";
  const std::string utf8 = "please provide valid UTF-8 text";
  struct Case {
    const char* type;
    std::string text;
    Value want;        // when ok
    std::string fail;  // the message, when not
  } cases[] = {
      {"int64", "", Value(), ""},
      {"int64", "42", Value::Int(42), ""},
      {"int64", "+5", Value::Int(5), ""},
      {"int64", "-7", Value::Int(-7), ""},
      {"int64", "007", Value::Int(7), ""},
      {"int64", "9223372036854775807", Value::Int(INT64_MAX), ""},
      {"int64", "-9223372036854775808", Value::Int(INT64_MIN), ""},
      {"int64", "9223372036854775808", Value(), number},
      {"int64", " 5", Value(), number},
      {"int64", "5 ", Value(), number},
      {"int64", "5.0", Value(), number},
      {"int64", "1e3", Value(), number},
      {"int64", "0x10", Value(), number},
      {"int64", "1_000", Value(), number},
      {"int64", "+", Value(), number},
      {"int64", "+-5", Value(), number},
      {"int64", "abc", Value(), number},
      {"string", "", Value(), ""},
      {"string", "   ", Value(), ""},
      {"string", " a b ", Value::Text("a b"), ""},
      {"string", "\t/var/x\r\n", Value::Text("/var/x"), ""},
      {"string", "\xc2\xa0wide\xe3\x80\x80", Value::Text("wide"), ""},
      {"string", "caf\xc3\xa9", Value::Text("caf\xc3\xa9"), ""},
      {"string", "\"><script>", Value::Text("\"><script>"), ""},
      {"string", "bad\xff", Value(), utf8},
      {"string", " \xc3", Value(), utf8},
      {"bool", "", Value(), ""},
      {"bool", "1", Value::Bool(true), ""},
      {"bool", "t", Value::Bool(true), ""},
      {"bool", "T", Value::Bool(true), ""},
      {"bool", "TRUE", Value::Bool(true), ""},
      {"bool", "true", Value::Bool(true), ""},
      {"bool", "True", Value::Bool(true), ""},
      {"bool", "0", Value::Bool(false), ""},
      {"bool", "f", Value::Bool(false), ""},
      {"bool", "F", Value::Bool(false), ""},
      {"bool", "FALSE", Value::Bool(false), ""},
      {"bool", "false", Value::Bool(false), ""},
      {"bool", "False", Value::Bool(false), ""},
      {"bool", "tRue", Value(), boolean},
      {"bool", "yes", Value(), boolean},
      {"bool", " 1", Value(), boolean},
  };
  // Only the type varies here; the extra rules for specific setting names are tested in the
  // Settings fixture.
  for (const auto& c : cases) {
    ConfigFormField f;
    f.Name = "X";
    f.Type = c.type;
    auto got = ParseField(f, c.text);
    if (c.fail.empty()) {
      ASSERT_TRUE(got.ok()) << c.type << " [" << c.text << "]: " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.type << " [" << c.text << "]";
    } else {
      ASSERT_FALSE(got.ok()) << c.type << " [" << c.text << "]";
      EXPECT_EQ(got.error().message(), c.fail) << c.type << " [" << c.text << "]";
    }
  }
}

// An unknown type is not returned as an error; ParseField throws base::Panic, and the message
// names both the field and the type.
TEST(ParseField, AnUnknownTypeAborts) {
  ConfigFormField f;
  f.Name = "Odd";
  f.Type = "float";
  try {
    (void)ParseField(f, "1");  // aborts before it returns anything
    // This line is reached only if ParseField returned instead of throwing.
    FAIL() << "no abort";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.message(), "Unknown field Type for Odd: float");
  }
}

// Settings started as a process would start them: a configuration file, the command line (the test's
// directories) and the environment.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((tmp / "conf").c_str(), 0700);
    // The file sets ListenPort 4000, OpenvpnPort 7777 and both secrets, so these settings start
    // with the ConfigFile source.
    orvidel::testing::WriteFile(tmp / "conf/orvidel.conf",
                                "listen-port = 4000\nopenvpn-port = 7777\nsec-code = \"s3cr3t-code\"\n"
                                "site-token = \"" +
                                    std::string(kSiteToken) + "\"\n",
                                0600);
    // The environment sets OpenvpnHost, which is what locks that field in the form.
    Start({{"ORVIDEL_OPENVPN_HOST", "vpn.example"}});
  }

  // Rebuilds the settings registry from scratch through Restart and Initialize. The loop in
  // WhatMutateConfigDoesWithEachSentValue calls it again so each case starts from the same
  // sources.
  void Start(std::map<std::string, std::string> env) {
    config::testing::Inputs in;
    in.args = {"orvidel",   "--config-dir", tmp / "conf",    "--data-dir", tmp / "data",
               "--log-dir", tmp / "log",    "--program-dir", tmp / "bin"};
    in.env = std::move(env);
    in.env["HOME"] = tmp.path();
    in.exit = config::testing::ThrowingExit();
    config::testing::Restart(in);
    auto r = config::Initialize();
    ASSERT_FALSE(r.err) << r.err.message();
  }

  // A POST of the edit form with the given URL-encoded body.
  static Request Post(const std::string& body, const std::string& query = "") {
    // The query is kept apart from the body, so a test can check which of the two Parse reads.
    Request r = MakeRequest("POST", "/config/edit", query);
    r.header.set("Content-Type", "application/x-www-form-urlencoded");
    r.body = body;
    return r;
  }

  orvidel::testing::TempDir tmp;
};

// Named settings get checks on top of type parsing. ListenPort must be 1 to 65535, OpenvpnPort
// also allows 0, ServerUrl needs an http or https scheme and a valid URL, and text is capped at
// 4096 bytes after trimming. ListenHost is tried together with the port in force: "::1" joined
// with 4000 gives "::1:4000", which fails with too many colons.
TEST_F(Settings, ParseFieldRefusesWhatStartUpRefusesOrTheAgentCouldNotUse) {
  const std::string tooLong = "please provide at most 4096 bytes";
  struct Case {
    const char* name;
    const char* type;
    std::string text;
    std::string fail;  // the message; empty when the value is taken
  } cases[] = {
      {"ListenPort", "int64", "1", ""},
      {"ListenPort", "int64", "65535", ""},
      {"ListenPort", "int64", "99999", "ListenPort must be a port from 1 to 65535, not 99999"},
      {"ListenPort", "int64", "65536", "ListenPort must be a port from 1 to 65535, not 65536"},
      {"ListenPort", "int64", "0", "ListenPort must be a port from 1 to 65535, not 0"},
      {"ListenPort", "int64", "-3366", "ListenPort must be a port from 1 to 65535, not -3366"},
      {"OpenvpnPort", "int64", "0", ""},  // no port of its own: OpenVPN takes the configuration's
      {"OpenvpnPort", "int64", "1194", ""},
      {"OpenvpnPort", "int64", "-9223372036854775808",
       "OpenvpnPort must be a port from 1 to 65535, or 0 for none, not -9223372036854775808"},
      {"OpenvpnPort", "int64", "65536",
       "OpenvpnPort must be a port from 1 to 65535, or 0 for none, not 65536"},
      {"ServerUrl", "string", "https://kestrovan.example.com/", ""},
      {"ServerUrl", "string", "", ""},  // emptied: back to the default, as ever
      {"ServerUrl", "string", "kestrovan.example.com", "ServerUrl must start with http or https"},
      {"ServerUrl", "string", " ftp://k ", "ServerUrl must start with http or https"},
      {"ServerUrl", "string", "https://", "ServerUrl is not a valid URL: https://"},
      {"ComputerName", "string", std::string(4096, 'n'), ""},
      {"ComputerName", "string", " " + std::string(4096, 'n') + " ", ""},  // counted once trimmed
      {"ComputerName", "string", std::string(4097, 'n'), tooLong},
      {"ComputerName", "string", std::string(1 << 20, 'n'), tooLong},
      {"SecCode", "string", std::string(5000, 's'), tooLong},
      {"ListenHost", "string", "localhost", ""},
      {"ListenHost", "string", "[::1]", ""},
      {"ListenHost", "string", "127.0.0.2", ""},
      {"ListenHost", "string", "::1",
       "please provide a host to listen on (an IPv6 address in square brackets): listen tcp: address "
       "::1:4000: too many colons in address"},
      {"ListenHost", "string", "[127.0.0.1]",
       "please provide a host to listen on (an IPv6 address in square brackets): listen tcp: address "
       "[127.0.0.1]:4000: unexpected '[' in address"},
      {"ListenHost", "string", "no-such-host.invalid",
       "please provide a host to listen on (an IPv6 address in square brackets): listen tcp: lookup "
       "no-such-host.invalid: no such host"},
  };
  for (const auto& c : cases) {
    // The trace shows at most 40 characters of the text, since one of the texts is a megabyte
    // long.
    SCOPED_TRACE(std::string(c.name) + " [" + c.text.substr(0, 40) + "]");
    ConfigFormField f;
    f.Name = c.name;
    f.Type = c.type;
    auto got = ParseField(f, c.text);
    if (c.fail.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.fail);
    }
  }
}

// One refused field makes the whole form invalid. The refused field keeps the raw text,
// Text("99999") rather than a number, so the page can show it back. The registry still holds 4000.
TEST_F(Settings, AFormWithARefusedValueChangesNothing) {
  ConfigForm form = NewConfigForm();
  Request r = Post("ListenPort=99999&OpenvpnPort=7777&ComputerName=pc&SecCode=s3cr3t-code&SiteToken=" +
                   std::string(kSiteToken));
  form.Parse(r);
  EXPECT_FALSE(form.IsValid());
  ASSERT_EQ(form.Fields.at("ListenPort").Errors.size(), 1u);
  EXPECT_EQ(form.Fields.at("ListenPort").Value, Value::Text("99999")) << "shown as sent";
  EXPECT_TRUE(form.Fields.at("ComputerName").Errors.empty());
  EXPECT_EQ(config::ListenPort(), 4000);
}

TEST_F(Settings, TheFormOffersEveryEditableSettingAndLocksWhatTheConsoleMayNotChange) {
  ConfigForm form = NewConfigForm();
  // There are 18 editable settings; one-shot command settings are never offered.
  EXPECT_EQ(form.Fields.size(), 18u);
  for (const char* oneShot : {"ServiceCommand", "MakeTunnels", "MakeTunnel", "RemoveTunnels"})
    EXPECT_EQ(form.Fields.count(oneShot), 0u) << oneShot;

  const std::string byCommandLine = "This value is set by Command Line and cannot be changed";
  const std::string byEnvironment = "This value is set by Environment and cannot be changed";
  const std::string notHere = "This value can only be set by Command Line or Environment";
  struct Case {
    const char* key;
    Value value, def;
    std::string reason;  // empty: not locked
  } cases[] = {
      // From the file: the value, and the default as the hint.
      {"ListenPort", Value::Int(4000), Value::Int(3366), ""},
      {"OpenvpnPort", Value::Int(7777), Value::Int(0), ""},
      // At the default: an empty input, with what is in force as the hint.
      {"ListenHost", Value(), Value::Text("127.0.0.1"), ""},
      {"ServerUrl", Value(), Value::Text(""), ""},
      // Set by the environment or the command line.
      {"OpenvpnHost", Value::Text("vpn.example"), Value::Text(""), byEnvironment},
      {"DataDir", Value::Text(tmp / "data"), Value::Text(""), byCommandLine},
      {"ConfigDir", Value::Text(tmp / "conf"), Value::Text(""), byCommandLine},
      // No key in the file: never the console's, also when nothing else set it.
      {"ConfigFile", Value(), Value::Text(tmp / "conf/orvidel.conf"), notHere},
  };
  // A field is locked when its value comes from the environment or the command line. ConfigFile
  // has no key in the file, so it is always locked with its own reason. An unlocked field at its
  // default shows an empty Value, with the default as the hint.
  for (const auto& c : cases) {
    const ConfigFormField& f = form.Fields.at(c.key);
    EXPECT_EQ(f.Value, c.value) << c.key;
    EXPECT_EQ(f.Default, c.def) << c.key;
    EXPECT_EQ(f.Disabled, !c.reason.empty()) << c.key;
    EXPECT_EQ(f.DisabledReason, c.reason) << c.key;
    EXPECT_EQ(f.Description, config::Get(c.key).Description) << c.key;
  }
  EXPECT_TRUE(form.Fields.at("SecCode").Secret);
  EXPECT_TRUE(form.Fields.at("SiteToken").Secret);
  EXPECT_FALSE(form.Fields.at("ComputerName").Secret);

  // A run-time value is the console's own again, also over the command line's.
  config::SetString("ConfigDir", "/elsewhere", Source::Runtime, config::kPriorityRuntime);
  EXPECT_EQ(NewConfigForm().Fields.at("ConfigDir").DisabledReason, notHere);
  config::SetString("DataDir", "/elsewhere", Source::Runtime, config::kPriorityRuntime);
  EXPECT_FALSE(NewConfigForm().Fields.at("DataDir").Disabled);
}

// Per sent value: the current value, a locked field or ConfigFile changes nothing. An empty value
// resets the setting to its default. The start value restores the start source. Anything else
// becomes a run-time value. IsChanged reports whether the result differs from the start.
TEST_F(Settings, WhatMutateConfigDoesWithEachSentValue) {
  struct Case {
    const char* name;
    const char* key;
    Value sent;
    std::function<void()> before;  // run before the form is made
    Value want;
    Source source;
    bool changed;
  } cases[] = {
      {"the current value: nothing", "ListenPort", Value::Int(4000), nullptr, Value::Int(4000),
       Source::ConfigFile, false},
      {"locked by the environment: nothing", "OpenvpnHost", Value::Text("other"), nullptr,
       Value::Text("vpn.example"), Source::Environment, false},
      {"locked by the command line: nothing", "DataDir", Value(), nullptr, Value::Text(tmp / "data"),
       Source::CommandLine, false},
      {"ConfigFile is never changed", "ConfigFile", Value::Text("/etc/passwd"), nullptr,
       Value::Text(tmp / "conf/orvidel.conf"), Source::Default, false},
      {"empty: the default", "ListenPort", Value(), nullptr, Value::Int(3366), Source::Default, true},
      {"the start value: the start source again", "ListenPort", Value::Int(4000),
       [] { config::SetInt64("ListenPort", 5000, Source::Runtime, config::kPriorityRuntime); },
       Value::Int(4000), Source::ConfigFile, false},
      {"anything else: a run-time value", "OpenvpnPort", Value::Int(1194), nullptr, Value::Int(1194),
       Source::Runtime, true},
      {"a text: a run-time value", "ComputerName", Value::Text("pc-9"), nullptr, Value::Text("pc-9"),
       Source::Runtime, true},
  };
  for (const auto& c : cases) {
    Start({{"ORVIDEL_OPENVPN_HOST", "vpn.example"}});
    // This runs before NewConfigForm, so in that case the form shows 5000. Sending 4000, the
    // file's value, then returns ListenPort to the ConfigFile source with nothing changed.
    if (c.before) c.before();
    // Every other field keeps what the form showed, so only the case's setting can change.
    ConfigForm form = NewConfigForm();
    // Only this field differs from what the form showed; MutateConfig then writes the decisions
    // into the registry.
    form.Fields.at(c.key).Value = c.sent;
    form.MutateConfig();
    config::Var v = config::Get(c.key);
    EXPECT_EQ(v.CurrentValue, c.want) << c.name;
    EXPECT_EQ(v.CurrentSource, c.source) << c.name;
    EXPECT_EQ(v.IsChanged(), c.changed) << c.name;
  }
}

TEST_F(Settings, SecretsTravelOnlyAsMasks) {
  const std::string codeMask = "s*****";
  const std::string tokenMask = "site.part.012345...";
  ConfigForm shown = NewConfigForm();
  // The mask does not reveal the length: the 11-character code appears as six characters, its
  // first letter and five stars.
  ASSERT_EQ(config::Get("SecCode").ObfuscatedValue(), codeMask);
  ASSERT_EQ(config::Get("SiteToken").ObfuscatedValue(), tokenMask);

  struct Case {
    const char* name;
    std::string code, token;
    Value wantCode, wantToken;
  } cases[] = {
      {"untouched masks keep both secrets", codeMask, tokenMask, Value::Text("s3cr3t-code"),
       Value::Text(kSiteToken)},
      {"emptied: none, so the default", "", "", Value(), Value()},
      {"typed anew: the new secrets", "new-code-9", "a.b.c", Value::Text("new-code-9"), Value::Text("a.b.c")},
      {"a mask of another value is just text", "n*****", "*****", Value::Text("n*****"),
       Value::Text("*****")},
  };
  // Sending back exactly the mask in force keeps the stored secret. Empty text unsets it. Anything
  // else, even a mask-shaped text of a different value, is taken literally.
  for (const auto& c : cases) {
    ConfigForm form = NewConfigForm();
    Request r = Post("SecCode=" + net::QueryEscape(c.code) + "&SiteToken=" + net::QueryEscape(c.token));
    form.Parse(r);
    EXPECT_TRUE(form.IsValid()) << c.name;
    EXPECT_EQ(form.Fields.at("SecCode").Value, c.wantCode) << c.name;
    EXPECT_EQ(form.Fields.at("SiteToken").Value, c.wantToken) << c.name;
  }

  // A form that comes back with an error shows the mask of the secret in force, not what was typed.
  ConfigForm failed = NewConfigForm();
  // Four things at once: a newly typed secret, an invalid port, a value for the locked
  // OpenvpnHost, and HTML in ComputerName.
  Request r = Post(
      "SecCode=typed-secret-1&ListenPort=abc&OpenvpnHost=other.example&ComputerName=%22%3E%3Cscript%3Ealert("
      "1)%3C%2Fscript%3E");
  failed.Parse(r);
  EXPECT_FALSE(failed.IsValid());
  // What was sent for a locked field is ignored; it keeps the value in force.
  EXPECT_EQ(failed.Fields.at("OpenvpnHost").Value, Value::Text("vpn.example"));
  EXPECT_EQ(failed.Fields.at("ListenPort").Value, Value::Text("abc")) << "the text as sent";
  EXPECT_EQ(failed.Fields.at("ListenPort").Errors, std::vector<std::string>{"please provide a valid number"});

  orvidel::testing::LogCapture log;
  base::Logger logger{log};
  PreparedTemplate p = prepareTemplate("config_form", logger);
  Request get = MakeRequest("GET", "/config/edit");
  Recorder w;
  renderTemplate(PageContext{&logger, nullptr}, p, w, get, "config", "Edit Config",
                 configFormView(failed, config::GetConfig()));
  const std::string& html = w.body;
  // Neither the stored secrets nor the typed one may appear anywhere in the page; only the masks
  // do.
  EXPECT_EQ(html.find("s3cr3t-code"), std::string::npos);
  EXPECT_EQ(html.find("typed-secret-1"), std::string::npos);
  EXPECT_EQ(html.find(kSiteToken), std::string::npos);
  EXPECT_NE(html.find("id=\"SecCode\" name=\"SecCode\" value=\"s*****\""), std::string::npos);
  EXPECT_NE(html.find("id=\"SiteToken\" name=\"SiteToken\" value=\"site.part.012345...\""),
            std::string::npos);
  EXPECT_NE(html.find("<input type=\"number\" class=\"form-control is-invalid\" id=\"ListenPort\" "
                      "name=\"ListenPort\" value=\"abc\">"),
            std::string::npos);
  EXPECT_NE(html.find("<div class=\"invalid-feedback\">please provide a valid number</div>"),
            std::string::npos);
  // The sent ComputerName comes back with quotes and angle brackets HTML-escaped, so no raw script
  // tag appears.
  EXPECT_NE(html.find("value=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""), std::string::npos);
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  // A locked field keeps the value in force: it was not sent, and what is sent for it anyway is ignored.
  EXPECT_NE(html.find("id=\"OpenvpnHost\" name=\"OpenvpnHost\" value=\"vpn.example\" disabled>"),
            std::string::npos);
}

TEST_F(Settings, TheEditPageShowsHintsLocksAndTypes) {
  orvidel::testing::LogCapture log;
  base::Logger logger{log};
  PreparedTemplate p = prepareTemplate("config_form", logger);
  Request get = MakeRequest("GET", "/config/edit");
  get.csrfField = TrustedHtml();
  Recorder w;
  renderTemplate(PageContext{&logger, nullptr}, p, w, get, "config", "Edit Config",
                 configFormView(NewConfigForm(), config::GetConfig()));
  const std::string& html = w.body;
  // Cuts the page from a field's label to the next "config-field" marker, so searches see only
  // that field's markup. It returns an empty string when the label is missing.
  auto row = [&](const std::string& name) {
    std::size_t a = html.find("for=\"" + name + "\"");
    std::size_t b = html.find("config-field", a);
    return a == std::string::npos ? std::string() : html.substr(a, b - a);
  };
  EXPECT_NE(html.find("<form method=\"post\" action=\"/config/edit\">"), std::string::npos);
  EXPECT_NE(html.find("<h1 class=\"m-0\">Edit Configuration File</h1>"), std::string::npos);
  // Hints only for a non-empty, non-zero or true default.
  EXPECT_NE(row("ListenPort").find("Default: 3366"), std::string::npos);
  EXPECT_NE(row("ListenHost").find("Default: 127.0.0.1"), std::string::npos);
  // A default of 0, or an empty text, gets no "Default:" hint.
  EXPECT_EQ(row("OpenvpnPort").find("Default:"), std::string::npos) << "0";
  EXPECT_EQ(row("ServerUrl").find("Default:"), std::string::npos) << "empty";
  EXPECT_NE(row("ListenPort").find("type=\"number\""), std::string::npos);
  EXPECT_NE(row("ListenHost").find("type=\"text\""), std::string::npos);
  // Locked: disabled, with the reason as a hint.
  EXPECT_NE(row("OpenvpnHost").find("value=\"vpn.example\" disabled>"), std::string::npos);
  EXPECT_NE(row("OpenvpnHost").find("This value is set by Environment and cannot be changed"),
            std::string::npos);
  // ConfigFile is locked even though nothing but the default set it.
  EXPECT_NE(row("ConfigFile").find(" disabled>"), std::string::npos);
  EXPECT_NE(row("ConfigFile").find("This value can only be set by Command Line or Environment"),
            std::string::npos);
  EXPECT_EQ(row("ListenPort").find("disabled"), std::string::npos);
  // Names in ascending order.
  EXPECT_LT(html.find("for=\"ComputerName\""), html.find("for=\"ConfigDir\""));
  EXPECT_LT(html.find("for=\"SiteToken\""), html.find("for=\"StoreFile\""));
}

TEST_F(Settings, TheConfigurationPageListsVisibleSettingsWithMasksSourcesAndStars) {
  // This view is built before any run-time change, so no warning or change marks are expected.
  View unchanged = configView(config::GetConfig(), config::HasChanges());
  orvidel::testing::LogCapture log;
  base::Logger logger{log};
  PreparedTemplate p = prepareTemplate("config", logger);
  auto render = [&](View v) {
    Request get = MakeRequest("GET", "/config");
    Recorder w;
    renderTemplate(PageContext{&logger, nullptr}, p, w, get, "config", "Config", std::move(v));
    return w.body;
  };
  std::string html = render(unchanged);
  EXPECT_EQ(html.find("Warning:"), std::string::npos);
  EXPECT_EQ(html.find("Changed</p>"), std::string::npos);
  EXPECT_NE(html.find("<tr><th>ListenPort</th><td>4000</td><td>Config File</td></tr>"), std::string::npos);
  EXPECT_NE(html.find("<tr><th>OpenvpnHost</th><td>vpn.example</td><td>Environment</td></tr>"),
            std::string::npos);
  EXPECT_NE(html.find("<tr><th>ServerUrl</th><td>-</td><td>Default</td></tr>"), std::string::npos);
  EXPECT_NE(html.find("<tr><th>SecCode</th><td>s*****</td><td>Config File</td></tr>"), std::string::npos);
  EXPECT_EQ(html.find("s3cr3t-code"), std::string::npos);
  EXPECT_EQ(html.find(kSiteToken), std::string::npos);
  EXPECT_EQ(html.find("ServiceCommand"), std::string::npos);
  // Rows are counted only after <tbody>, so header rows are not included; hidden settings such as
  // ServiceCommand leave 18 rows.
  std::size_t rows = 0;
  for (std::size_t p = html.find("<tr><th>", html.find("<tbody>")); p != std::string::npos;
       p = html.find("<tr><th>", p + 1))
    ++rows;
  EXPECT_EQ(rows, 18u);

  // A run-time value marks its row with a star and brings up the restart warning, the restart link
  // and the legend for the star.
  config::SetInt64("OpenvpnPort", 1194, Source::Runtime, config::kPriorityRuntime);
  html = render(configView(config::GetConfig(), config::HasChanges()));
  EXPECT_NE(html.find("<tr><th>OpenvpnPort *</th><td>1194</td><td>Runtime</td></tr>"), std::string::npos);
  EXPECT_NE(
      html.find("<b>Warning:</b> There are changes that haven't been applied. Please restart the Agent."),
      std::string::npos);
  EXPECT_NE(html.find("href=\"/restart\">Restart</a>"), std::string::npos);
  EXPECT_NE(html.find("<p><b>*</b> Changed</p>"), std::string::npos);
}

TEST_F(Settings, ParseReadsTheBodyOnlyAndAbortsOnABodyThatDoesNotParse) {
  ConfigForm form = NewConfigForm();
  // The query carries ComputerName and the body does not. ComputerName stays an empty Value
  // because Parse reads only the body.
  Request r = Post("ListenPort=4000", "ComputerName=from-query");
  form.Parse(r);
  EXPECT_EQ(form.Fields.at("ComputerName").Value, Value());
  EXPECT_EQ(form.Fields.at("ListenPort").Value, Value::Int(4000));

  ConfigForm bad = NewConfigForm();
  // A body that cannot be URL-decoded does not produce a form error; Parse throws base::Panic, and
  // the message quotes the bad escape.
  Request broken = Post("a=%zz");
  try {
    bad.Parse(broken);
    FAIL() << "no abort";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.message(), "Error parsing form: invalid URL escape \"%zz\"");
  }
}

}  // namespace
}  // namespace orvidel::web
