// The configuration pages over loopback, in-process: the edit form sent as a browser sends it, the
// settings registry and the configuration file it changes, and what the pages show afterwards.

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "session.h"

namespace orvidel::webtest {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The settings the registry writes back when nothing differs from them; the tests compare the
// whole file with this text, so its order, spacing and quoting are those of a save.
const char kFile[] =
    "listen-host = \"127.0.0.1\"\n"
    "openvpn-port = 7777\n"
    "sec-code = \"s3cr3t-code\"\n";

// Replaces the five entities the page escapes; "&amp;" comes last, so "&amp;lt;" becomes "&lt;"
// and not "<".
std::string Unescape(std::string s) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    // The search resumes one past the replacement, so the single character put in is never matched
    // again: "&amp;amp;" becomes "&amp;" and not "&".
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + 1))
      s.replace(p, strlen(from), to);
  }
  return s;
}

// What a browser sends for the edit form as the page shows it: every input that is not disabled, with its
// value, some replaced.
Fields AsShown(const std::string& html, const std::map<std::string, std::string>& replaced = {}) {
  Fields out;
  // Matches only text and number inputs written with their attributes in exactly this order; group
  // 1 is the id, group 2 the escaped value, group 3 the disabled marker.
  std::regex input(
      R"re(<input type="(?:text|number)" class="[^"]*" id="([A-Za-z]+)" name="[A-Za-z]+" value="([^"]*)"( disabled)?>)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), input); it != std::sregex_iterator(); ++it) {
    // A browser leaves disabled inputs out of what it sends, so they are skipped here too.
    if ((*it)[3].matched) continue;
    std::string name = (*it)[1].str(), value = Unescape((*it)[2].str());
    auto r = replaced.find(name);
    // A replacement applies only to a field the page shows; to send one it lacks, a test appends
    // it to the result.
    out.emplace_back(name, r == replaced.end() ? value : r->second);
  }
  return out;
}

class ConfigPages : public ::testing::Test {
 protected:
  // The console with a configuration file of its own and OpenvpnHost from the command line.
  void SetUp() override {
    // Initialize runs again once the file is in place, so the registry holds the file's values on
    // top of the command line's.
    orvidel::testing::WriteFile(rig.tmp / "conf/orvidel.conf", kFile, 0600);
    auto r = config::Initialize();
    ASSERT_FALSE(r.err) << r.err.message();
  }

  // Loads the form and sends it with some fields replaced.
  Answer Edit(const std::map<std::string, std::string>& replaced) {
    Answer form = browser.Load("/config/edit");
    // EXPECT and not ASSERT, since gtest's ASSERT macros can only be used in functions that return
    // void.
    EXPECT_EQ(form.status, 200);
    // Fields left alone go back as shown; for SecCode that is its mask, and an unchanged form
    // still keeps the secret in the file.
    return browser.Post("/config/edit", AsShown(form.body, replaced));
  }

  std::string File() const { return orvidel::testing::ReadFile(rig.tmp / "conf/orvidel.conf"); }

  // OpenvpnHost given on the command line is locked, so the form shows it disabled.
  Rig rig{std::vector<std::string>{"--openvpn-host", "vpn.example"}};
  // Declared after the rig, so it is built after it and destroyed before it.
  Session browser{rig};
};

// The comment line added to the file is gone after the save, which shows the file is rewritten
// from the registry and not edited in place.
TEST_F(ConfigPages, AnUnchangedFormChangesNothingRewritesTheFileAndGoesBackToTheView) {
  orvidel::testing::WriteFile(rig.tmp / "conf/orvidel.conf", std::string(kFile) + "# a comment\n");
  Answer a = Edit({});
  EXPECT_EQ(a.status, 302) << a.body;
  EXPECT_EQ(a.headers["location"], "/config");
  EXPECT_GE(rig.log.Find("[web] Saved config to " + rig.tmp / "conf/orvidel.conf"), 0);
  EXPECT_EQ(File(), kFile) << "rewritten from the registry, the secret kept";
  EXPECT_FALSE(config::HasChanges());
  Answer view = browser.Load("/config");
  EXPECT_EQ(view.body.find("Warning:"), std::string::npos);
  // The secret never reaches the view; it is shown only as its first character followed by stars.
  EXPECT_EQ(view.body.find("s3cr3t-code"), std::string::npos);
  EXPECT_NE(view.body.find("<tr><th>SecCode</th><td>s*****</td><td>Config File</td></tr>"),
            std::string::npos);
}

// A changed value is marked with a star, comes from Runtime and raises the warning; setting it
// back to the file's 7777 restores the Config File source and the file byte for byte.
TEST_F(ConfigPages, AChangeShowsItsStarAndTheWarningUntilItIsChangedBack) {
  ASSERT_EQ(Edit({{"OpenvpnPort", "1194"}}).status, 302);
  Answer changed = browser.Load("/config");
  EXPECT_NE(changed.body.find("<tr><th>OpenvpnPort *</th><td>1194</td><td>Runtime</td></tr>"),
            std::string::npos)
      << changed.body;
  EXPECT_NE(changed.body.find("There are changes that haven't been applied."), std::string::npos);
  EXPECT_NE(File().find("openvpn-port = 1194\n"), std::string::npos);

  ASSERT_EQ(Edit({{"OpenvpnPort", "7777"}}).status, 302);
  Answer back = browser.Load("/config");
  EXPECT_NE(back.body.find("<tr><th>OpenvpnPort</th><td>7777</td><td>Config File</td></tr>"),
            std::string::npos);
  EXPECT_EQ(back.body.find("Warning:"), std::string::npos);
  EXPECT_EQ(File(), kFile);
}

// A value of only spaces counts as blank and resets ListenHost to its default, dropping its line
// from the file; OpenvpnHost and ConfigFile, appended by hand, change nothing.
TEST_F(ConfigPages, BlanksResetToTheDefaultAndLockedValuesSentAnywayAreIgnored) {
  Answer form = browser.Load("/config/edit");
  EXPECT_NE(form.body.find("value=\"vpn.example\" disabled>"), std::string::npos);
  Fields sent = AsShown(form.body, {{"ListenHost", "   "}});
  sent.emplace_back("OpenvpnHost", "elsewhere.example");
  sent.emplace_back("ConfigFile", rig.tmp / "other.conf");
  ASSERT_EQ(browser.Post("/config/edit", sent).status, 302);
  EXPECT_EQ(config::Get("ListenHost").CurrentSource, config::Source::Default);
  EXPECT_EQ(File().find("listen-host"), std::string::npos);
  EXPECT_EQ(config::OpenvpnHost(), "vpn.example");
  EXPECT_EQ(config::ConfigFile(), rig.tmp / "conf/orvidel.conf");
  // No file is created at the ConfigFile path that was sent.
  EXPECT_FALSE(orvidel::testing::Exists(rig.tmp / "other.conf"));
}

TEST_F(ConfigPages, RefusedValuesComeBackWithTheirMessageAndChangeNothing) {
  // Each case pairs a refused value with its message: a leading space, a decimal, and a byte that
  // is not valid UTF-8.
  struct Case {
    const char* field;
    std::string value;
    std::string message;
  } cases[] = {
      {"OpenvpnPort", " 5", "please provide a valid number"},
      {"OpenvpnPort", "1.5", "please provide a valid number"},
      {"ComputerName", "pc\xff", "please provide valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    // Log lines before this mark belong to earlier cases; the search below starts after it.
    std::size_t from = rig.log.Size();
    // A new secret is typed with each refused value, to check that the re-shown form neither
    // echoes it nor saves it.
    Answer a = Edit({{c.field, c.value}, {"SecCode", "typed-new-secret"}});
    EXPECT_EQ(a.status, 200) << c.value;
    EXPECT_NE(a.body.find("<div class=\"invalid-feedback\">" + c.message + "</div>"), std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("id=\"SecCode\" name=\"SecCode\" value=\"s*****\""), std::string::npos)
        << "the mask of the secret in force, not what was typed";
    EXPECT_EQ(a.body.find("typed-new-secret"), std::string::npos);
    EXPECT_LT(rig.log.Find("Saved config", from), 0);
    EXPECT_EQ(File(), kFile);
    EXPECT_FALSE(config::HasChanges());
  }
  // A leading plus sign is a number.
  ASSERT_EQ(Edit({{"OpenvpnPort", "+5"}}).status, 302);
  EXPECT_EQ(config::OpenvpnPort(), 5);
}

// The conf directory is replaced by a plain file, so writing conf/orvidel.conf fails with an error
// that says "not a directory".
TEST_F(ConfigPages, AFailedSaveIsShownAndTheRegistryKeepsTheChange) {
  ::unlink((rig.tmp / "conf/orvidel.conf").c_str());
  ::rmdir((rig.tmp / "conf").c_str());
  orvidel::testing::WriteFile(rig.tmp / "conf", "not a directory");
  Answer a = Edit({{"ComputerName", "pc-9"}});
  // The form comes back with a 200 and a danger alert instead of the redirect.
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("<div class=\"alert alert-danger\">"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("not a directory"), std::string::npos) << a.body;
  // The save fails, yet the registry keeps the new value as a Runtime setting.
  EXPECT_EQ(config::ComputerName(), "pc-9");
  EXPECT_EQ(config::Get("ComputerName").CurrentSource, config::Source::Runtime);
}

TEST_F(ConfigPages, ABodyThatIsNoFormIsAServerError) {
  browser.Load("/config/edit");
  std::size_t from = rig.log.Size();
  // "%zz" is not a valid percent escape, so parsing the form fails and the console answers 500
  // with the fixed text.
  Answer a = browser.PostRaw("/config/edit", "a=%zz");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Internal Server Error\n");
  EXPECT_GE(rig.log.Find("[web] PANIC: Error parsing form: invalid URL escape \"%zz\"", from), 0);
  EXPECT_EQ(File(), kFile);
}

}  // namespace
}  // namespace orvidel::webtest
