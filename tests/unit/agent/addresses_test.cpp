// The server address and everything built on it: the token API endpoints, the socket address as the
// channel client dials it, and the update files' addresses.

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/api.h"
#include "agent/update.h"
#include "phx/endpoint.h"

namespace orvidel::agent {
namespace {

using namespace std::chrono_literals;

std::string Text(const base::Result<boost::urls::url>& r) {
  return r.ok() ? std::string(r->buffer()) : "error: " + r.error().message();
}

TEST(AgentAddress, ServerUrlForms) {
  struct Case {
    std::string server, parsed, token;
  } cases[] = {
      {"", "error: ServerUrl is not set", "error: ServerUrl is not set"},
      {"https://h.example", "https://h.example", "https://h.example/api/agent/token"},
      {"http://h:8080/base?site=1#frag", "http://h:8080/base?site=1#frag",
       "http://h:8080/api/agent/token?site=1#frag"},
      {"//h:443", "https://h:443", "https://h:443/api/agent/token"},
      {"//h", "http://h", "http://h/api/agent/token"},
      {"//h:0443", "http://h:0443", "http://h:0443/api/agent/token"},
      {"//h:8443", "http://h:8443", "http://h:8443/api/agent/token"},
      {"http://h:443", "http://h:443", "http://h:443/api/agent/token"},  // a scheme stays, whatever the port
      {"https://u:secret@h", "https://u:secret@h", "https://u:secret@h/api/agent/token"},
      // By RFC 3986 "host:port" is a scheme and an opaque path; the request then fails in the client.
      {"localhost:3000", "localhost:3000", "localhost:/api/agent/token"},
      {"h.example.com", "http:h.example.com", "http:/api/agent/token"},
      {"10.0.0.1:80", "error: error parsing server url: mismatch",
       "error: error parsing server url: mismatch"},
      // The parser would read the port as 80 and the rest as a path.
      {"http://h:80x/p", "error: error parsing server url: invalid port \":80x\" after host",
       "error: error parsing server url: invalid port \":80x\" after host"},
      {"http://h/a b", "error: error parsing server url: leftover",
       "error: error parsing server url: leftover"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(ParseServerUrl(c.server)), c.parsed) << c.server;
    EXPECT_EQ(Text(apiTokenUrl(c.server)), c.token) << c.server;
  }
}

TEST(AgentAddress, EveryBuilderReplacesOnlyThePath) {
  const std::string server = "https://u:p@h:8443/base/x?site=7";
  EXPECT_EQ(Text(apiVerifyUrl(server)), "https://u:p@h:8443/api/agent/verify?site=7");
  EXPECT_EQ(Text(apiSocketUrl(server)), "https://u:p@h:8443/agent?site=7");
  EXPECT_EQ(Text(getArchiveUrl(server, "linux", "x86", "tar")),
            "https://u:p@h:8443/orvidel/linux/x86/tar?site=7");
  EXPECT_EQ(Text(getSignatureUrl(server, "linux", "x86", "tar", "minisign")),
            "https://u:p@h:8443/orvidel/linux/x86/tar/minisign?site=7");
  for (const auto& r : {apiVerifyUrl(""), apiSocketUrl(""), getArchiveUrl("", "a", "b", "c")})
    EXPECT_EQ(Text(r), "error: ServerUrl is not set");
}

// The agent hands the channel client the socket address with the query holding only the token; the client
// turns it into what is dialled.
TEST(AgentAddress, SocketAddressAsDialled) {
  struct Case {
    std::string server, token, dialled;
  } cases[] = {
      {"http://h", "a.b.c", "ws://h/agent/websocket?token=a.b.c&vsn=2.0.0"},
      {"https://h", "a.b.c", "wss://h/agent/websocket?token=a.b.c&vsn=2.0.0"},
      {"https://h:8443/base?site=1", "a.b.c", "wss://h:8443/agent/websocket?token=a.b.c&vsn=2.0.0"},
      {"//h:443", "x y+z/=", "wss://h:443/agent/websocket?token=x+y%2Bz%2F%3D&vsn=2.0.0"},
      {"http://h", "", "ws://h/agent/websocket?token=&vsn=2.0.0"},
      {"ftp://h", "a.b.c", "error: invalid scheme for websocket transport, must be 'ws://' or 'wss://'"},
  };
  for (const auto& c : cases) {
    auto u = apiSocketUrl(c.server);
    ASSERT_TRUE(u.ok()) << c.server;
    u->set_encoded_query("token=" + QueryEscape(c.token));
    auto ws = phx::WebSocketURL(u->buffer());
    EXPECT_EQ(ws.ok() ? *ws : "error: " + ws.error().message(), c.dialled) << c.server;
  }
}

TEST(AgentSchedules, TokenCheckRetries) {
  struct Case {
    int64_t retries;
    std::chrono::nanoseconds want;
  } cases[] = {{-1, 1s}, {0, 1s}, {9, 1s}, {10, 5s}, {29, 5s}, {30, 60s}, {89, 60s}, {90, 1h}, {1000, 1h}};
  for (const auto& c : cases) EXPECT_EQ(calculateRetryTime(c.retries), c.want) << c.retries;
}

}  // namespace
}  // namespace orvidel::agent
