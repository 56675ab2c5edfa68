// The first-time setup form: its pre-fill, its field checks (code lengths count bytes), the token request's
// time limit within the console's write deadline, and the page in its two views.

#include <gtest/gtest.h>

#include <cstdio>

#include "base/panic.h"
#include "config/config.h"
#include "recorder.h"
#include "settings.h"
#include "support/log_capture.h"
#include "web/setup.h"

namespace orvidel::web {
namespace {

using namespace std::chrono_literals;
using testing::MakeRequest;
using testing::Recorder;

// Each test starts fresh settings. Post builds a form-encoded POST to "/setup" with an optional
// query. Render serves the setup page as a standalone page and requires status 200 with an HTML
// content type.
class Setup : public ::testing::Test {
 protected:
  void SetUp() override { testing::StartSettings(tmp); }

  static Request Post(const std::string& body, const std::string& query = "") {
    Request r = MakeRequest("POST", "/setup", query);
    r.header.set("Content-Type", "application/x-www-form-urlencoded");
    r.body = body;
    return r;
  }

  std::string Render(const SetupForm& form, bool connecting) {
    StandalonePage page(PageContext{&logger, nullptr}, "setup");
    Request r = MakeRequest("GET", "/setup");
    Recorder w;
    page.Render(w, r, setupView(form, connecting));
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.Get("Content-Type"), "text/html; charset=utf-8");
    return w.body;
  }

  orvidel::testing::TempDir tmp;
  orvidel::testing::LogCapture log;
  base::Logger logger{log};
};

TEST_F(Setup, TheFormIsPreFilledFromServerUrlButNeverWithTheCode) {
  struct Case {
    const char* url;
    const char* protocol;
    const char* host;
  } cases[] = {
      {"http://h:8080", "http", "h:8080"},
      {"https://kestrovan.example/base?x=1", "https", "kestrovan.example/base?x=1"},
      {"h:8080", "https", "h:8080"},
      {"", "https", ""},
      {"HTTP://x", "https", "HTTP://x"},
      {"http:/x", "https", "http:/x"},
  };
  // The stored security code is set here to show that it is never copied into the form.
  config::SetString("SecCode", "from-the-setting", config::Source::Runtime, config::kPriorityRuntime);
  for (const auto& c : cases) {
    config::SetServerUrl(c.url);
    SetupForm f = NewSetupForm();
    EXPECT_EQ(f.ServerUrlProtocol, c.protocol) << c.url;
    EXPECT_EQ(f.ServerUrlHost, c.host) << c.url;
    EXPECT_EQ(f.SecCode, "") << c.url;
    EXPECT_TRUE(f.IsValid()) << c.url;
  }
}

// Code lengths count bytes: "é" is two bytes, so three of them (6 bytes) pass the minimum and two
// (4 bytes) fail it. Thirty-one x plus "é" is 33 bytes and fails the maximum, while 32 x passes.
// The protocol must be exactly "http" or "https", a host of one space is accepted, and invalid
// UTF-8 in the host is refused.
TEST_F(Setup, FieldChecksGiveAtMostOneMessageAFieldAndCountBytes) {
  const std::string e = "\xc3\xa9";  // two bytes, one character
  struct Case {
    std::string protocol, host, code;
    std::map<std::string, std::vector<std::string>> want;
  } cases[] = {
      {"https", "h", "123456", {}},
      {"http", "h:8080/path", std::string(32, 'x'), {}},
      {"https", "h", e + e + e, {}},  // six bytes
      {"ftp", "h", "123456", {{"ServerUrlProtocol", {"Invalid protocol"}}}},
      {"HTTPS", "h", "123456", {{"ServerUrlProtocol", {"Invalid protocol"}}}},
      {"", "h", "123456", {{"ServerUrlProtocol", {"Invalid protocol"}}}},
      {"https", " ", "123456", {}},  // not trimmed
      {"https", "h", "12345", {{"SecCode", {"Security code must at least 6 characters"}}}},
      {"https", "h", e + e, {{"SecCode", {"Security code must at least 6 characters"}}}},
      {"https", "h", std::string(33, 'x'), {{"SecCode", {"Security code must be less than 32 characters"}}}},
      {"https",
       "h",
       std::string(31, 'x') + e,
       {{"SecCode", {"Security code must be less than 32 characters"}}}},
      {"https",
       "",
       "",
       {{"ServerUrlHost", {"Host cannot be empty"}}, {"SecCode", {"Security code cannot be empty"}}}},
      {"https", "h\xff", "123456", {{"ServerUrlHost", {"Host must be valid UTF-8 text"}}}},
  };
  for (const auto& c : cases) {
    std::string body = "ServerUrlProtocol=" + c.protocol + "&SecCode=";
    // Every byte is sent as %XX, so spaces, '&' and non-ASCII bytes survive form decoding
    // unchanged; for example 0xC3 becomes "%C3". The 4-byte buffer holds three characters and the
    // terminator.
    for (unsigned char ch : c.code) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      body += buf;
    }
    body += "&ServerUrlHost=";
    for (unsigned char ch : c.host) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      body += buf;
    }
    SetupForm f = NewSetupForm();
    Request r = Post(body);
    f.Parse(r);
    EXPECT_EQ(f.FieldErrors, c.want) << body;
    EXPECT_TRUE(f.FormErrors.empty()) << body;
    EXPECT_EQ(f.IsValid(), c.want.empty()) << body;
    EXPECT_EQ(f.ServerUrlProtocol, c.protocol);
    EXPECT_EQ(f.ServerUrlHost, c.host);
    EXPECT_EQ(f.SecCode, c.code);
  }
}

// The protocol in the query is ignored because only the body is read, so the protocol stays empty
// and is refused. A malformed escape in the body throws base::Panic carrying the parser's message.
TEST_F(Setup, ParseReadsTheBodyOnlyAndAbortsOnABodyThatDoesNotParse) {
  SetupForm f = NewSetupForm();
  Request r = Post("ServerUrlHost=h&SecCode=123456", "ServerUrlProtocol=https");
  f.Parse(r);
  EXPECT_EQ(f.ServerUrlProtocol, "");
  EXPECT_EQ(f.FieldErrors["ServerUrlProtocol"], std::vector<std::string>{"Invalid protocol"});

  Request broken = Post("SecCode=%zz");
  try {
    NewSetupForm().Parse(broken);
    FAIL() << "no abort";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.message(), "Error parsing form: invalid URL escape \"%zz\"");
  }
}

// The timeout is the time left before the deadline minus 2 seconds, capped at 30 seconds and never
// below 1 ms. So 30 s left gives 28 s, 5 s gives 3 s, 2 s gives 1 ms, a past deadline gives 1 ms,
// and the largest deadline gives the cap.
TEST(SetupTokenTimeout, TheAnswerStillFitsIntoTheWriteDeadline) {
  auto now = std::chrono::steady_clock::now();
  struct Case {
    std::chrono::steady_clock::time_point deadline;
    std::chrono::milliseconds want;
  } cases[] = {
      {std::chrono::steady_clock::time_point::max(), 30s},
      {now + 60s, 30s},
      {now + 30s, 28s},
      {now + 5s, 3s},
      {now + 2s, 1ms},
      {now - 1s, 1ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(setupTokenTimeout(c.deadline, now), c.want) << (c.deadline - now).count();
}

// User text reaches the HTML only escaped, both the host in its value attribute and the server's
// reply in the form error. The code field renders empty and marked invalid, and the form has no
// base layout and no refresh.
TEST_F(Setup, ThePageIsAStandAloneDocumentThatNeverCarriesTheCode) {
  SetupForm f = NewSetupForm();
  f.ServerUrlProtocol = "http";
  f.ServerUrlHost = "\"><img src=x onerror=alert(1)>";
  f.SecCode = "";
  f.AddFormError("could not connect to http://h: got error from server (403): <b>refused</b>");
  f.AddFieldError("SecCode", "Security code must at least 6 characters");
  std::string html = Render(f, false);
  EXPECT_NE(html.find("<title>Setup \u00b7 Kestrovan Agent</title>"), std::string::npos);
  EXPECT_EQ(html.find("class=\"base\""), std::string::npos) << "no layout";
  EXPECT_NE(html.find("<body class=\"background\">"), std::string::npos);
  EXPECT_NE(html.find("Setup Kestrovan Agent"), std::string::npos);
  EXPECT_NE(html.find("Welcome to the Kestrovan Agent"), std::string::npos);
  EXPECT_NE(html.find("<option value=\"http\" selected>http://</option>"), std::string::npos);
  EXPECT_NE(html.find("<option value=\"https\">https://</option>"), std::string::npos);
  EXPECT_NE(html.find("value=\"&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\""), std::string::npos);
  EXPECT_NE(
      html.find("<div class=\"alert alert-danger\">could not connect to http://h: got error from server "
                "(403): &lt;b&gt;refused&lt;/b&gt;</div>"),
      std::string::npos);
  EXPECT_NE(html.find("class=\"form-control is-invalid\" id=\"SecCode\" name=\"SecCode\" value=\"\""),
            std::string::npos);
  EXPECT_NE(html.find("Security code must at least 6 characters"), std::string::npos);
  // A field that has an error shows the error instead of its help text, while the host keeps its
  // help.
  EXPECT_EQ(html.find("The security code unique to this computer."), std::string::npos);
  EXPECT_NE(html.find("The address of the Kestrovan Server that the agent will connect this computer to."),
            std::string::npos);
  EXPECT_NE(html.find("class=\"js-disable-on-submit\" data-disable-submit-message=\"Please wait...\""),
            std::string::npos);
  EXPECT_NE(html.find("minlength=\"6\" maxlength=\"32\" autocomplete=\"off\" required"), std::string::npos);
  EXPECT_EQ(html.find("http-equiv=\"refresh\""), std::string::npos);

  // While connecting, the page shows only the progress message and a spinner and refreshes to "/"
  // after 2 seconds. It drops both the form and its errors.
  std::string applying = Render(f, true);
  EXPECT_NE(applying.find("Applying Changes..."), std::string::npos);
  EXPECT_NE(applying.find("<meta http-equiv=\"refresh\" content=\"2;url=/\">"), std::string::npos);
  EXPECT_NE(applying.find("class=\"spinner\""), std::string::npos);
  EXPECT_EQ(applying.find("<form"), std::string::npos) << "nothing else";
  EXPECT_EQ(applying.find("alert-danger"), std::string::npos);
}

}  // namespace
}  // namespace orvidel::web
