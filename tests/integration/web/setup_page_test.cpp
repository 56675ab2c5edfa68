// First-time setup over loopback, in-process: the console with a real store and settings, the agent's real
// address parsing and token request against a token server on loopback, and the host name resolved by the
// system's resolver.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session.h"
#include "support/test_http_server.h"

namespace orvidel::webtest {
namespace {

using orvidel::testing::TestConn;
using orvidel::testing::TestHttpServer;

// The fake server returns this token unchanged, and the success test expects the store to hold
// exactly this text afterwards.
const char kToken[] = "aa.bb.cccccccccccccccccccccccccccccccccccccccc";
const char kRightCode[] = "right-code-1";

// The server's token API: the right code gets a token, any other a refusal whose message tries to inject
// markup into the page that shows it.
void TokenApi(TestConn& c) {
  // Serves every request on the connection in turn and returns once ReadRequest yields nothing.
  while (auto req = c.ReadRequest()) {
    // Parsing with exceptions off turns a malformed body into a discarded value that is no object,
    // so such a body gets the refusal and never throws.
    auto body = nlohmann::json::parse(req->body, nullptr, false);
    // The target must match exactly, so a prefixed path such as the first test's "/base" would be
    // refused; the test passing shows that path does not reach the token request.
    bool right =
        req->target == "/api/agent/token" && body.is_object() && body.value("sec_code", "") == kRightCode;
    if (right) {
      c.Respond(200, {{"Content-Type", "application/json"}}, std::string("{\"token\":\"") + kToken + "\"}");
    } else {
      // The markup in this refusal is what the failure test checks for: it must come back escaped
      // in the alert and never raw.
      c.Respond(403, {{"Content-Type", "application/json"}},
                R"({"status":"error","message":"<img src=x onerror=alert(1)> refused"})");
    }
  }
}

// Session::Post puts csrf_token first and then these fields in this order.
std::vector<std::pair<std::string, std::string>> Fields(const std::string& protocol, const std::string& host,
                                                        const std::string& code) {
  return {{"ServerUrlProtocol", protocol}, {"ServerUrlHost", host}, {"SecCode", code}};
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One full run: the unset console redirects to the setup form, and a valid post stores the token,
// keeps the code in state, saves the address and wakes the agent once.
TEST(SetupPage, ASuccessfulSetupStoresTheTokenKeepsTheCodeSavesTheAddressAndWakesTheAgent) {
  TestHttpServer server(TokenApi);
  Rig rig;
  rig.agent->minimum = false;
  Session browser(rig);
  // A plain request with no session, so the redirect shows the state before setup and not a
  // cookie's effect.
  EXPECT_EQ(rig.Get("/").headers["location"], "/setup") << "before setup";
  Answer form = browser.Load("/setup");
  ASSERT_EQ(form.status, 200);
  EXPECT_TRUE(Has(form.body, "Welcome to the Kestrovan Agent"));

  // The host carries a path, and the saved URL below keeps it as typed behind the chosen protocol.
  const std::string host = "127.0.0.1:" + std::to_string(server.port()) + "/base";
  // Log lines from here on belong to the post, so the order check below skips what loading the
  // form logged.
  std::size_t from = rig.log.Size();
  Answer done = browser.Post("/setup", Fields("http", host, kRightCode));
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_TRUE(Has(done.body, "Applying Changes...")) << done.body;
  EXPECT_TRUE(Has(done.body, "<meta http-equiv=\"refresh\" content=\"2;url=/\">"));
  EXPECT_FALSE(Has(done.body, kRightCode)) << "the code never goes back to the browser";

  EXPECT_EQ(rig.store->GetAgentToken(), kToken);
  EXPECT_EQ(rig.state->SecCode(), kRightCode);
  config::Var url = config::Get("ServerUrl");
  EXPECT_EQ(url.CurrentValue, config::Value::Text("http://" + host));
  EXPECT_EQ(url.CurrentSource, config::Source::Runtime);
  EXPECT_FALSE(url.IsChanged()) << "the saved address counts as the start value";
  EXPECT_EQ(orvidel::testing::ReadFile(rig.tmp / "conf/orvidel.conf"),
            "server-url = \"http://" + host + "\"\n")
      << "the code stays out of the file";
  // Exactly one wake-up of the agent per successful setup.
  EXPECT_EQ(rig.agent->checks.load(), 1);

  // A single request, so the token was asked for once with no retry.
  auto asked = server.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].body, std::string("{\"sec_code\":\"") + kRightCode + "\"}");
  EXPECT_TRUE(rig.log.InOrder(
      {"[web] Attempting to fetch AgentToken from http://" + host,
       "[web] DNS resolution successful: [127.0.0.1]", "[web] Rendering setup form", "POST /setup 200"},
      from));
}

// Four rejected inputs, then a connection failure on IPv6, then a save that fails and a store that
// is closed, all against one Rig.
TEST(SetupPage, EachFailureIsTheFormsOneMessageAndLeavesTheAgentAsItWas) {
  TestHttpServer server(TokenApi);
  Rig rig;
  rig.agent->minimum = false;
  const std::string port = std::to_string(server.port());
  const std::string base = "http://127.0.0.1:" + port;
  struct Case {
    std::string host, code;
    std::string message;  // empty: field messages only, no apply step
    std::string logged;
  } cases[] = {
      {"", "12345", "", ""},
      {"127.0.0.1:" + port, "wrong-code",
       "could not connect to " + base +
           ": could not get AgentToken: got error from server (403): <img src=x "
           "onerror=alert(1)> refused",
       "[web] GetAgentToken error: could not get AgentToken: got error from server (403): <img src=x "
       "onerror=alert(1)> refused"},
      {":8080", kRightCode, "could not resolve :8080: lookup : no such host",
       "[web] DNS resolution error: lookup : no such host"},
      {"h:8x", kRightCode, "could not parse URL: error parsing server url: invalid port \":8x\" after host",
       "[web] URL parsing error: error parsing server url: invalid port \":8x\" after host"},
  };
  // Each case gets a new Session, so it has its own cookie and token. Since no case changes
  // anything, the state checks at the end of the loop hold for every case.
  for (const auto& c : cases) {
    Session browser(rig);
    browser.Load("/setup");
    std::size_t from = rig.log.Size();
    Answer a = browser.Post("/setup", Fields("http", c.host, c.code));
    // A rejected form is still a 200 page: the form is rendered again with the error.
    ASSERT_EQ(a.status, 200) << c.host;
    EXPECT_FALSE(Has(a.body, "Applying Changes...")) << c.host;
    // The red alert appears exactly when the case expects a message. The empty-host case shows
    // only the messages on its fields.
    EXPECT_EQ(Has(a.body, "alert alert-danger"), !c.message.empty()) << c.host;
    if (!c.message.empty()) {
      // The expected message is escaped the way the page escapes it, and the check below confirms
      // the raw tag never appears.
      EXPECT_TRUE(Has(a.body, "<div class=\"alert alert-danger\">" + web::HtmlEscape(c.message) + "</div>"))
          << c.host << "\n"
          << a.body;
      EXPECT_GE(rig.log.Find(c.logged, from), 0) << c.host;
    } else {
      EXPECT_TRUE(Has(a.body, "Host cannot be empty"));
      EXPECT_TRUE(Has(a.body, "Security code must at least 6 characters"));
      EXPECT_LT(rig.log.Find("Attempting to fetch AgentToken", from), 0) << "no apply step";
    }
    EXPECT_FALSE(Has(a.body, "<img src=x")) << c.host;
    EXPECT_TRUE(Has(a.body, "value=\"" + web::HtmlEscape(c.host) + "\"")) << "the host as typed";
    EXPECT_TRUE(Has(a.body, "<option value=\"http\" selected>"));
    // The code field always comes back empty, even when the host was accepted.
    EXPECT_TRUE(Has(a.body, "id=\"SecCode\" name=\"SecCode\" value=\"\"")) << "the code field is empty";
    EXPECT_GE(rig.log.Find("[web] Rendering setup form", from), 0);
    EXPECT_EQ(rig.store->GetAgentToken(), "");
    EXPECT_EQ(rig.state->SecCode(), "");
    EXPECT_EQ(config::Get("ServerUrl").CurrentSource, config::Source::Default);
    EXPECT_EQ(rig.agent->checks.load(), 0);
  }

  // An IPv6 address resolves to itself, without its brackets and port; nothing listens there.
  {
    Session browser(rig);
    browser.Load("/setup");
    std::size_t from = rig.log.Size();
    Answer a = browser.Post("/setup", Fields("http", "[::1]:1", kRightCode));
    EXPECT_TRUE(Has(a.body, "<div class=\"alert alert-danger\">could not connect to http://[::1]:1: "))
        << a.body;
    EXPECT_GE(rig.log.Find("[web] DNS resolution successful: [::1]", from), 0);
    EXPECT_EQ(rig.store->GetAgentToken(), "");
  }

  // A save that fails is shown as it is; what was done before it stays done.
  ::unlink((rig.tmp / "conf/orvidel.conf").c_str());
  ::rmdir((rig.tmp / "conf").c_str());
  orvidel::testing::WriteFile(rig.tmp / "conf", "not a directory");
  Session browser(rig);
  browser.Load("/setup");
  // Token, code and runtime address are in place, but the address counts as changed because it was
  // not saved, and the agent is not woken.
  Answer unsaved = browser.Post("/setup", Fields("http", "127.0.0.1:" + port, kRightCode));
  EXPECT_TRUE(Has(unsaved.body, "alert alert-danger")) << unsaved.body;
  EXPECT_TRUE(Has(unsaved.body, "not a directory")) << unsaved.body;
  EXPECT_EQ(rig.store->GetAgentToken(), kToken);
  EXPECT_EQ(rig.state->SecCode(), kRightCode);
  EXPECT_EQ(config::Get("ServerUrl").CurrentSource, config::Source::Runtime);
  EXPECT_TRUE(config::Get("ServerUrl").IsChanged());
  EXPECT_EQ(rig.agent->checks.load(), 0);

  // A token that cannot be stored.
  rig.store->Close();
  std::size_t from = rig.log.Size();
  Answer lost = browser.Post("/setup", Fields("http", "127.0.0.1:" + port, kRightCode));
  EXPECT_TRUE(Has(lost.body, "could not store new AgentToken: database not open")) << lost.body;
  EXPECT_GE(rig.log.Find("[web] Could not store new AgentToken database not open", from), 0);
}

// A server that takes the request and never answers: the page still arrives within the console's write
// limit, with the token request's time-out as its message.
TEST(SetupPage, ATokenRequestThatNeverEndsIsCutShortSoThePageStillArrives) {
  TestHttpServer server([](TestConn& c) {
    // Reads one request and holds the connection for a minute without answering.
    if (c.ReadRequest()) c.Sleep(60s);
  });
  web::ServerOptions opts;
  // The console's write limit is 3s, so the page only arrives if the token request gives up
  // sooner.
  opts.limits.write = 3s;
  Rig rig({}, opts);
  rig.agent->minimum = false;
  Session browser(rig);
  browser.Load("/setup");
  Answer a = browser.Post("/setup", Fields("http", "127.0.0.1:" + std::to_string(server.port()), kRightCode));
  ASSERT_EQ(a.status, 200) << "the answer arrived: " << a.raw;
  EXPECT_TRUE(Has(a.body, "could not connect to http://127.0.0.1:" + std::to_string(server.port()) +
                              ": could not get AgentToken: timeout"))
      << a.body;
  // The token request's time-out must be at most one second, well under the 3s write limit.
  EXPECT_LE(rig.agent->tokenTimeout.load(), 1000ms);
  EXPECT_EQ(rig.store->GetAgentToken(), "");
}

}  // namespace
}  // namespace orvidel::webtest
