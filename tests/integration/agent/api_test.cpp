// The token API against a scripted HTTP server on loopback: every kind of answer, the order of the
// attempts, time limits, and what the agent stores and logs.

#include "agent/api.h"

#include <gtest/gtest.h>

#include <map>

#include "support/agent_rig.h"
#include "support/test_http_server.h"

namespace orvidel::agent {
namespace {

using namespace std::chrono_literals;
using agenttest::Rig;
using agenttest::RigOptions;
using agenttest::SetText;
using testing::TestConn;
using testing::TestHttpServer;

const testing::TestHeaders kJson = {{"Content-Type", "application/json"}};

std::string Text(const base::Result<std::string>& r) {
  return r.ok() ? *r : "error: " + r.error().message();
}

TEST(AgentTokenApi, EveryKindOfAnswer) {
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {200, R"({"token":"a.b.c"})", "a.b.c"},
      {201, R"({"token":""})", ""},
      {200, R"({"token":null})", "error: did not get back valid site_token from server"},
      {200, R"({"token":5})", "error: did not get back valid site_token from server"},
      {200, R"({})", "error: did not get site_token back from server"},
      {200, R"([])", "error: cannot read a JSON array as an object"},
      {200, "<html>",
       "error: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: '<'"},
      {403, R"({"status":"error","message":"bad code"})", "error: got error from server (403): bad code"},
      {403, R"({"status":"error","message":{"why":[1,2]}})",
       "error: got error from server (403): map[why:[1 2]]"},
      {403, R"({"status":"error"})", "error: got error code from server: 403"},
      {403, R"({"status":"failed","message":"x"})", "error: got error code from server: 403"},
      {500, "<html>oops</html>", "error: got error code from server: 500"},
  };
  for (const auto& c : cases) {
    TestHttpServer server(TestHttpServer::Always(c.status, kJson, c.body));
    EXPECT_EQ(Text(fetchAgentToken(server.Url(""), {{"sec_code", "S3CR3T"}})), c.want)
        << c.status << " " << c.body;
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/agent/token");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, R"({"sec_code":"S3CR3T"})");
  }
}

// A server that answers by request body: security codes and site tokens it knows get a token.
TestHttpServer::Handler BodyServer(std::map<std::string, std::pair<int, std::string>> answers) {
  return [answers](TestConn& c) {
    while (auto req = c.ReadRequest()) {
      auto it = answers.find(req->body);
      if (it == answers.end()) {
        c.Respond(400, kJson, R"({"status":"error","message":"unexpected"})");
      } else {
        c.Respond(it->second.first, kJson, it->second.second);
      }
    }
  };
}

TEST(AgentTokenApi, OrderOfAttempts) {
  const std::string bySec = R"({"sec_code":"S"})";
  const std::string bySite = R"({"computer_name":"pc","site_token":"T"})";
  struct Case {
    std::string sec, site, name;
    std::map<std::string, std::pair<int, std::string>> answers;
    std::string want;
    std::vector<std::string> bodies;
  } cases[] = {
      {"", "", "", {}, "error: must pass SecCode or (SiteToken and ComputerName)", {}},
      {"", "T", "", {}, "error: must pass SecCode or (SiteToken and ComputerName)", {}},
      // A security code that works ends the search, even with an empty token.
      {"S", "T", "pc", {{bySec, {200, R"({"token":""})"}}}, "", {bySec}},
      {"S",
       "T",
       "pc",
       {{bySec, {403, R"({"status":"error","message":"bad code"})"}},
        {bySite, {200, R"({"token":"s.i.te"})"}}},
       "s.i.te",
       {bySec, bySite}},
      // Only the last attempt's failure is reported.
      {"S",
       "T",
       "pc",
       {{bySec, {403, R"({"status":"error","message":"bad code"})"}}, {bySite, {500, "oops"}}},
       "error: could not get AgentToken: got error code from server: 500",
       {bySec, bySite}},
      {"S",
       "T",
       "",
       {{bySec, {403, R"({"status":"error","message":"bad code"})"}}},
       "error: could not get AgentToken: got error from server (403): bad code",
       {bySec}},
      {"", "T", "pc", {{bySite, {200, R"({"token":"s.i.te"})"}}}, "s.i.te", {bySite}},
  };
  for (const auto& c : cases) {
    TestHttpServer server(BodyServer(c.answers));
    EXPECT_EQ(Text(GetAgentToken(server.Url(""), c.sec, c.site, c.name)), c.want);
    std::vector<std::string> bodies;
    for (const auto& r : server.Requests()) bodies.push_back(r.body);
    EXPECT_EQ(bodies, c.bodies) << c.want;
  }
}

TEST(AgentTokenApi, RedirectTurnsThePostIntoAGet) {
  TestHttpServer server([](TestConn& c) {
    while (auto req = c.ReadRequest()) {
      if (req->target.rfind("/api/agent/token", 0) == 0) {
        c.Respond(302, {{"Location", "/elsewhere"}}, "");
      } else {
        c.Respond(200, kJson, R"({"token":"r.e.d"})");
      }
    }
  });
  EXPECT_EQ(Text(fetchAgentToken(server.Url("/base?site=3"), {{"sec_code", "S"}})), "r.e.d");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/agent/token?site=3");  // the server address's query carries over
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/elsewhere");
  EXPECT_EQ(reqs[1].body, "");
}

TEST(AgentTokenApi, AnswerCutShortFailsItsReading) {
  TestHttpServer server([](TestConn& c) {
    if (!c.ReadRequest()) return;
    c.WriteRaw(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"token\":\"a.b");
    c.Drop();
  });
  auto r = fetchAgentToken(server.Url(""), {{"sec_code", "S"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("[json.exception.parse_error", 0), 0u) << r.error().message();
}

// An answer too large to read, or one whose reading fails after much of it, fails with a short text: the
// failure goes into a log line at every attempt.
TEST(AgentTokenApi, HugeOrUnreadableAnswersFailShortly) {
  const std::string huge(2 << 20, 'a');
  struct Case {
    int status;
    std::string body;
    std::string want;  // the failure, or its start when `prefix`
    bool prefix;
  } cases[] = {
      {200, huge, "http: response body too large", false},
      {200, R"({"token":")" + std::string(500000, 't'),
       "[json.exception.parse_error.101] parse error at line 1, column ", true},
      {500, huge, "got error code from server: 500", false},
      {403, Json{{"status", "error"}, {"message", std::string(100000, 'm')}}.dump(),
       "got error from server (403): " + std::string(1024, 'm') + "... (100000 bytes)", false},
  };
  for (const auto& c : cases) {
    TestHttpServer server(TestHttpServer::Always(c.status, kJson, c.body));
    auto r = fetchAgentToken(server.Url(""), {{"sec_code", "S"}});
    ASSERT_FALSE(r.ok()) << c.want;
    std::string err = r.error().message();
    const std::string post = "Post \"" + server.Url("") + "/api/agent/token\": ";
    if (err.rfind(post, 0) == 0) err = err.substr(post.size());
    if (c.prefix) {
      EXPECT_EQ(err.rfind(c.want, 0), 0u) << err.substr(0, 300);
      EXPECT_LE(err.size(), 300u);
    } else {
      EXPECT_EQ(err, c.want);
    }
  }
  // A verification refused with a large body keeps its start, and says how long it was.
  Rig rig;
  TestHttpServer server(TestHttpServer::Always(401, kJson, std::string(500000, 'v')));
  SetText("ServerUrl", server.Url(""));
  auto valid = rig.agent->VerifyAgentToken();
  EXPECT_EQ(valid.error().message(),
            "got error code from server (401): " + std::string(1024, 'v') + "... (500000 bytes)");
  TestHttpServer tooLarge(TestHttpServer::Always(200, kJson, huge));
  SetText("ServerUrl", tooLarge.Url(""));
  EXPECT_EQ(rig.agent->VerifyAgentToken().error().message(),
            "Post \"" + tooLarge.Url("") + "/api/agent/verify\": http: response body too large");
  for (const auto& l : rig.log.Lines()) EXPECT_LE(l.size(), 1200u) << l.substr(0, 100);
}

TEST(AgentTokenApi, TimeLimitReadsTimeout) {
  TestHttpServer server([](TestConn& c) {
    if (c.ReadRequest()) c.Sleep(5s);
  });
  RequestOptions o;
  o.timeout = 300ms;
  EXPECT_EQ(Text(fetchAgentToken(server.Url(""), {{"sec_code", "S"}}, o)), "error: timeout");
  EXPECT_EQ(Text(GetAgentToken(server.Url(""), "S", "", "", o)), "error: could not get AgentToken: timeout");
}

TEST(AgentTokenApi, VerifyAnswers) {
  struct Case {
    int status;
    std::string body;
    bool valid;
    std::string err;
    std::string line;  // a part of the log
  } cases[] = {
      {200, R"({"status":"ok"})", true, "", R"([agent] Got response from API {"status":"ok"})"},
      {200, R"({"status":"OK"})", false, "", "[agent] Got response from API"},
      {200, R"({"status":true})", false, "", "[agent] Got response from API"},
      {200, R"({"status":"invalid"})", false, "", "[agent] Got response from API"},
      {200, R"({})", false, "did not get valid status back from server",
       "[agent] did not get valid status back from server"},
      {200, R"("ok")", false, "cannot read a JSON string as an object",
       "[agent] Got response from API \"ok\""},
      // The answer's text exactly as received in the failure, and in the line with its line feed escaped.
      {401, "nope\n", false, "got error code from server (401): nope\n",
       "[agent] got error code from server (401): nope\\n\n"},
  };
  for (const auto& c : cases) {
    Rig rig;
    TestHttpServer server(TestHttpServer::Always(c.status, kJson, c.body));
    std::string url = server.Url("");
    url.replace(url.find("//"), 2, "//user:secret@");
    SetText("ServerUrl", url);
    ASSERT_FALSE(rig.store->SetAgentToken("a.b.c"));
    auto valid = rig.agent->VerifyAgentToken();
    EXPECT_EQ(valid.value_or(false), c.valid) << c.body;
    EXPECT_EQ(valid.error().message(), c.err) << c.body;
    EXPECT_NE(rig.log.Text().find(c.line), std::string::npos) << rig.log.Text();
    EXPECT_EQ(rig.log.Text().find("secret"), std::string::npos) << rig.log.Text();
    EXPECT_GE(rig.FindExact("[agent] Attempting to verify AgentToken from http://user:xxxxx@127.0.0.1:" +
                            std::to_string(server.port()) + "/api/agent/verify"),
              0);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/api/agent/verify");
    EXPECT_EQ(reqs[0].body, R"({"agent_token":"a.b.c"})");
  }
}

TEST(AgentTokenApi, VerifyFailuresPassOnUnchanged) {
  Rig rig;
  SetText("ServerUrl", "");
  auto valid = rig.agent->VerifyAgentToken();
  EXPECT_FALSE(valid.value_or(false));
  EXPECT_EQ(valid.error().message(), "ServerUrl is not set");
  EXPECT_EQ(rig.log.Find("[agent]"), -1);

  // Past the time limit the client's own text stays: this request's time-out is not renamed.
  RigOptions o;
  o.agent.verifyTimeout = 300ms;
  Rig slow(o);
  TestHttpServer server([](TestConn& c) {
    if (c.ReadRequest()) c.Sleep(5s);
  });
  SetText("ServerUrl", server.Url(""));
  auto v2 = slow.agent->VerifyAgentToken();
  EXPECT_FALSE(v2.value_or(false));
  base::Error e2 = v2.error();
  EXPECT_NE(e2.message(), "timeout");
  EXPECT_NE(e2.message().find("timed out"), std::string::npos) << e2.message();
}

TEST(AgentTokenApi, UpdateAgentTokenStoresOrLeavesTheStore) {
  Rig rig;
  ASSERT_FALSE(rig.store->SetAgentToken("o.l.d"));
  rig.state->SetSecCode("TYPED");  // the code typed in setup wins over the setting
  SetText("SecCode", "SETTING");
  {
    TestHttpServer server(
        BodyServer({{R"({"sec_code":"TYPED"})", {200, R"({"token":")" + agenttest::Token("n") + R"("})"}}}));
    SetText("ServerUrl", server.Url(""));
    EXPECT_EQ(rig.agent->UpdateAgentToken(), agenttest::Token("n"));
    EXPECT_EQ(rig.store->GetAgentToken(), agenttest::Token("n"));
    auto lines = rig.log.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"[agent] Attempting to fetch AgentToken",
                                        "[agent] Updated AgentToken: " + agenttest::Masked("n")}));
  }
  {
    TestHttpServer server(TestHttpServer::Always(403, kJson, R"({"status":"error","message":"no"})"));
    SetText("ServerUrl", server.Url(""));
    EXPECT_EQ(rig.agent->UpdateAgentToken(), "");
    EXPECT_EQ(rig.store->GetAgentToken(), agenttest::Token("n"));
    EXPECT_EQ(rig.log.Lines().back(),
              "[agent] Error getting agent token: could not get AgentToken: got error from server (403): no");
  }
  rig.store->Close();
  {
    TestHttpServer server(TestHttpServer::Always(200, kJson, R"({"token":"x.y.z"})"));
    SetText("ServerUrl", server.Url(""));
    EXPECT_EQ(rig.agent->UpdateAgentToken(), "");
    EXPECT_EQ(rig.log.Lines().back(), "[agent] Could not store new AgentToken database not open");
  }
}

}  // namespace
}  // namespace orvidel::agent
