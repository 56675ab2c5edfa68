// TLS verification and proxies, for both clients, against real peers on loopback: a test CA made with
// openssl, tinyproxy (CONNECT and absolute-form, with and without Basic credentials) and microsocks (SOCKS5,
// with and without user and password).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "net/http_client.h"
#include "net/proxy.h"
#include "net/websocket.h"
#include "support/net_peers.h"
#include "support/test_http_server.h"

namespace orvidel::net {
namespace {

using ::testing::HasSubstr;
using testing::TestConn;
using testing::TestHttpServer;

// Answers HTTP requests with "hello" and WebSocket upgrades with an echo.
void HelloOrEcho(TestConn& c) {
  while (auto req = c.ReadRequest()) {
    if (req->Header("Upgrade") == "websocket") {
      if (!c.AcceptWebSocket(*req)) return;
      while (auto m = c.WsRead()) c.WsWrite(m->data);
      return;
    }
    c.Respond(200, {}, "hello");
  }
}

ProxyFunc NoProxy() {
  return [](std::string_view, std::string_view, uint16_t) { return std::optional<Proxy>(); };
}

// One exchange with either client: "ok" or the failure's text.
std::string Exchange(bool websocket, const std::string& url, ProxyFunc proxy) {
  if (websocket) {
    WsOptions o;
    o.proxy = proxy;
    auto ws = DialWebSocket(url, o);
    if (!ws.ok()) return ws.error().message();
    if (auto err = (*ws)->WriteText("ping")) return err.message();
    auto m = (*ws)->Read();
    (*ws)->Close(std::chrono::seconds(1));
    if (!m.ok()) return m.error().message();
    return m->data == "ping" ? "ok" : "echo " + m->data;
  }
  HttpClientOptions o;
  o.proxy = proxy;
  HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(20);
  auto r = HttpClient(o).Do(req);
  if (!r.ok()) return r.error.message();
  if (r.response.status != 200) return "status " + std::to_string(r.response.status);
  return r.response.body == "hello" ? "ok" : "body " + r.response.body;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    good_ = new testing::TestCA();
    other_ = new testing::TestCA();
    wrongName_ = new testing::TestCA("DNS:elsewhere.example");
  }
  static void TearDownTestSuite() {
    delete good_;
    delete other_;
    delete wrongName_;
  }
  void SetUp() override {
    ASSERT_TRUE(good_->ok()) << good_->error();
    ASSERT_TRUE(other_->ok()) << other_->error();
    ASSERT_TRUE(wrongName_->ok()) << wrongName_->error();
  }
  static testing::TestCA* good_;
  static testing::TestCA* other_;
  static testing::TestCA* wrongName_;
};
testing::TestCA* TlsTest::good_;
testing::TestCA* TlsTest::other_;
testing::TestCA* TlsTest::wrongName_;

TEST_F(TlsTest, PeerAndHostNameAreVerified) {
  TestHttpServer goodSrv(HelloOrEcho, {true, good_->certFile(), good_->keyFile()});
  TestHttpServer wrongSrv(HelloOrEcho, {true, wrongName_->certFile(), wrongName_->keyFile()});
  struct Case {
    TestHttpServer* srv;
    std::string trust;  // SSL_CERT_FILE
    std::string host;
    std::string want;
  } cases[] = {
      {&goodSrv, good_->caFile(), "127.0.0.1", "ok"},
      {&goodSrv, good_->caFile(), "localhost", "ok"},
      {&wrongSrv, wrongName_->caFile(), "localhost",
       "tls: failed to verify certificate of localhost: hostname mismatch"},
      {&wrongSrv, wrongName_->caFile(), "127.0.0.1",
       "tls: failed to verify certificate of 127.0.0.1: IP address mismatch"},
      {&goodSrv, other_->caFile(), "127.0.0.1",
       "tls: failed to verify certificate of 127.0.0.1: unable to get local issuer certificate"},
  };
  testing::TempDir noDir;
  testing::ScopedEnv dir("SSL_CERT_DIR", noDir.path());  // only the test CA, whatever the machine trusts
  for (const auto& c : cases) {
    testing::ScopedEnv trust("SSL_CERT_FILE", c.trust);
    for (bool ws : {false, true}) {
      std::string url =
          std::string(ws ? "wss" : "https") + "://" + c.host + ":" + std::to_string(c.srv->port()) + "/";
      EXPECT_THAT(Exchange(ws, url, NoProxy()), HasSubstr(c.want)) << url << " trusting " << c.trust;
    }
  }
}

TEST_F(TlsTest, NoTrustedRootsIsAFailureNotAnUnverifiedConnection) {
  TestHttpServer srv(HelloOrEcho, {true, good_->certFile(), good_->keyFile()});
  testing::TempDir empty;
  testing::ScopedEnv file("SSL_CERT_FILE", empty / "missing.pem"), dir("SSL_CERT_DIR", empty / "missing");
  EXPECT_EQ(Exchange(false, srv.Url("/"), NoProxy()),
            "Get \"" + srv.Url("/") + "\": tls: no trusted root certificates found");
  EXPECT_EQ(Exchange(true, srv.Url("/", "wss"), NoProxy()), "tls: no trusted root certificates found");
}

// The proxies live for the whole suite; each case hands its proxy in directly, since the environment never
// proxies loopback targets.
class ProxyTest : public TlsTest {
 protected:
  static void SetUpTestSuite() {
    TlsTest::SetUpTestSuite();
    // The target's certificate names only localhost, so a check against the proxy's address would fail.
    localOnly_ = new testing::TestCA("DNS:localhost");
    tiny_ = new testing::TinyProxy();
    tinyAuth_ = new testing::TinyProxy("agent", "pa55");
    socks_ = new testing::MicroSocks();
    socksAuth_ = new testing::MicroSocks("agent", "secret");
  }
  static void TearDownTestSuite() {
    delete tiny_;
    delete tinyAuth_;
    delete socks_;
    delete socksAuth_;
    delete localOnly_;
    TlsTest::TearDownTestSuite();
  }
  void SetUp() override {
    TlsTest::SetUp();
    ASSERT_TRUE(localOnly_->ok()) << localOnly_->error();
    if (!tiny_->ok() || !tinyAuth_->ok()) GTEST_SKIP() << "tinyproxy is not available";
    if (!socks_->ok() || !socksAuth_->ok()) GTEST_SKIP() << "microsocks is not available";
  }
  static ProxyFunc Via(const std::string& url) {
    auto p = ParseProxy(url);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return FixedProxy(p.value());
  }
  static testing::TestCA* localOnly_;
  static testing::TinyProxy* tiny_;
  static testing::TinyProxy* tinyAuth_;
  static testing::MicroSocks* socks_;
  static testing::MicroSocks* socksAuth_;
};
testing::TestCA* ProxyTest::localOnly_;
testing::TinyProxy* ProxyTest::tiny_;
testing::TinyProxy* ProxyTest::tinyAuth_;
testing::MicroSocks* ProxyTest::socks_;
testing::MicroSocks* ProxyTest::socksAuth_;

TEST_F(ProxyTest, BothClientsThroughEveryProxy) {
  TestHttpServer plain(HelloOrEcho);
  TestHttpServer tls(HelloOrEcho, {true, localOnly_->certFile(), localOnly_->keyFile()});
  testing::ScopedEnv trust("SSL_CERT_FILE", localOnly_->caFile());
  std::string t = std::to_string(tiny_->port()), ta = std::to_string(tinyAuth_->port());
  std::string s = std::to_string(socks_->port()), sa = std::to_string(socksAuth_->port());
  const std::string proxies[] = {
      "http://127.0.0.1:" + t,
      "http://agent:pa%355@127.0.0.1:" + ta,
      "socks5://127.0.0.1:" + s,
      "socks5h://agent:secret@127.0.0.1:" + sa,
  };
  for (const auto& proxy : proxies) {
    for (bool ws : {false, true}) {
      for (bool secure : {false, true}) {
        TestHttpServer& srv = secure ? tls : plain;
        std::string scheme = ws ? (secure ? "wss" : "ws") : (secure ? "https" : "http");
        std::string url = scheme + "://localhost:" + std::to_string(srv.port()) + "/via";
        EXPECT_EQ(Exchange(ws, url, Via(proxy)), "ok") << url << " through " << proxy;
      }
    }
  }
  // Plain HTTP through tinyproxy goes in absolute form, which the proxy forwards (and marks).
  bool sawVia = false;
  for (const auto& r : plain.Requests()) sawVia |= r.HasHeader("Via");
  EXPECT_TRUE(sawVia);
}

TEST_F(ProxyTest, RefusedCredentials) {
  TestHttpServer plain(HelloOrEcho);
  std::string port = std::to_string(plain.port());
  std::string ta = std::to_string(tinyAuth_->port()), sa = std::to_string(socksAuth_->port());
  struct Case {
    std::string proxy;
    bool ws;
    std::string want;
  } cases[] = {
      // A CONNECT refusal is a dial failure; an absolute-form answer is the proxy's own answer.
      {"http://127.0.0.1:" + ta, true, "refused the tunnel to localhost:" + port + ": 407"},
      {"http://127.0.0.1:" + ta, false, "status 407"},
      {"http://agent:wrong@127.0.0.1:" + ta, true, "refused the tunnel to localhost:" + port + ": 401"},
      {"socks5://agent:wrong@127.0.0.1:" + sa, false, "username/password authentication failed"},
      {"socks5://agent:wrong@127.0.0.1:" + sa, true, "username/password authentication failed"},
      {"socks5://127.0.0.1:" + sa, true, "no acceptable authentication methods"},
      {"http://127.0.0.1:" + std::to_string(testing::FreePort()), false, "proxyconnect tcp: dial tcp"},
  };
  for (const auto& c : cases) {
    std::string url = std::string(c.ws ? "ws" : "http") + "://localhost:" + port + "/";
    std::string got = Exchange(c.ws, url, Via(c.proxy));
    EXPECT_THAT(got, HasSubstr(c.want)) << url << " through " << c.proxy;
    EXPECT_THAT(got, ::testing::Not(HasSubstr("wrong"))) << "a password leaked into: " << got;
  }
}

}  // namespace
}  // namespace orvidel::net
