#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "net/proxy.h"
#include "net/url.h"
#include "support/net_peers.h"
#include "support/test_http_server.h"

namespace orvidel::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestConn;
using testing::TestHttpServer;
using Clock = std::chrono::steady_clock;

HttpRequest Req(std::string url, std::chrono::milliseconds idle = {}) {
  HttpRequest r;
  r.url = std::move(url);
  r.idleTimeout = idle;
  return r;
}

// A client that ignores the machine's proxy settings unless a test hands one in.
HttpClient Direct() {
  HttpClientOptions o;
  o.proxy = [](std::string_view, std::string_view, uint16_t) { return std::optional<Proxy>(); };
  return HttpClient(o);
}

TEST(HttpClient, JsonRequestAndAnswer) {
  TestHttpServer srv(
      TestHttpServer::Always(201, {{"Content-Type", "application/json"}}, R"({"token":"a.b.c"})"));
  HttpRequest req;
  req.method = "POST";
  req.url = srv.Url("/api/agent/token?site=1");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"sec_code":"x"})";
  req.timeout = std::chrono::seconds(10);
  auto r = Direct().Do(req);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.response.status, 201);
  EXPECT_EQ(r.response.body, R"({"token":"a.b.c"})");
  EXPECT_EQ(r.response.Header("content-type"), "application/json");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/agent/token?site=1");
  EXPECT_EQ(reqs[0].body, R"({"sec_code":"x"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), UserAgent());
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(reqs[0].Header("Host"), "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_THAT(UserAgent(), ::testing::StartsWith("orvidel/"));
}

TEST(HttpClient, UserInformationBecomesBasicAuthorizationAndIsMasked) {
  TestHttpServer srv(TestHttpServer::Always(200, {}, "ok"));
  HttpRequest req;
  req.url = "http://agent:s%40cret@127.0.0.1:" + std::to_string(srv.port()) + "/x";
  auto r = Direct().Do(req);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(srv.Requests().at(0).Header("Authorization"), BasicAuthorization("agent", "s@cret"));
  EXPECT_THAT(r.response.url, Not(HasSubstr("xxxxx")));  // the caller's own address comes back as given

  req.url = "http://agent:secret@127.0.0.1:" + std::to_string(testing::FreePort()) + "/x";
  auto refused = Direct().Do(req);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error.message(), Not(HasSubstr("secret")));
  EXPECT_THAT(refused.error.message(), HasSubstr("agent:xxxxx@127.0.0.1"));
}

TEST(HttpClient, ConnectionRefusedAndBadAddresses) {
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/", "connection refused"},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"http:/nohost", "no Host in request URL"},
      {"http://h/a b", "Get \"http://h/a b\": "},
  };
  for (const auto& c : cases) {
    auto r = Direct().Do(Req(c.url));
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_THAT(r.error.message(), HasSubstr(c.error)) << c.url;
    EXPECT_FALSE(r.error.IsTimeout()) << c.url;
  }
}

TEST(HttpClient, RequestTimeLimitCoversTheWholeExchange) {
  // The header comes in time, the body never does.
  TestHttpServer srv([](TestConn& c) {
    if (!c.ReadRequest()) return;
    c.WriteRaw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    c.Sleep(std::chrono::seconds(30));
  });
  HttpRequest req;
  req.method = "POST";
  req.url = srv.Url("/api/agent/verify");
  req.timeout = std::chrono::milliseconds(300);
  auto start = Clock::now();
  auto r = Direct().Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error.IsTimeout());
  EXPECT_EQ(r.error.message(),
            "Post \"" + srv.Url("/api/agent/verify") + "\": request timed out after 300ms");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(HttpClient, ConnectionSetUpLimit) {
  // TCP is accepted but the TLS handshake never gets an answer.
  TestHttpServer silent([](TestConn& c) { c.Sleep(std::chrono::seconds(30)); });
  HttpRequest req = Req("https://127.0.0.1:" + std::to_string(silent.port()) + "/");
  req.connectTimeout = std::chrono::milliseconds(300);
  auto start = Clock::now();
  auto r = Direct().Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error.IsTimeout());
  EXPECT_THAT(r.error.message(), HasSubstr("connection set-up timed out after 300ms"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(HttpClient, IdleLimitBeforeTheHeaderAndInsideTheBody) {
  TestHttpServer srv([](TestConn& c) {
    auto req = c.ReadRequest();
    if (!req) return;
    if (req->target == "/mid") c.WriteRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
    c.Sleep(std::chrono::seconds(30));
  });
  for (const char* path : {"/before", "/mid"}) {
    HttpRequest req;
    req.url = srv.Url(path);
    req.idleTimeout = std::chrono::milliseconds(300);
    std::string got;
    BodyHandler h;
    h.onData = [&](std::string_view d) {
      got.append(d);
      return base::Error();
    };
    auto r = Direct().Stream(req, h);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_TRUE(r.error.IsTimeout()) << path;
    EXPECT_THAT(r.error.message(), HasSubstr("no data received for 300ms")) << path;
    EXPECT_EQ(r.inBody, std::string(path) == "/mid") << path;
    EXPECT_EQ(got, std::string(path) == "/mid" ? "some" : "") << path;
  }
}

TEST(HttpClient, RedirectsKeepOrDropMethodAndBody) {
  TestHttpServer srv([](TestConn& c) {
    while (auto req = c.ReadRequest()) {
      if (req->target.rfind("/from/", 0) == 0) {
        c.Respond(std::stoi(req->target.substr(6)), {{"Location", "../to?x=1"}}, "moved");
      } else {
        c.Respond(200, {}, req->method + ":" + req->body + ":" + req->Header("Content-Type"));
      }
    }
  });
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {301, "GET::"},
      {302, "GET::"},
      {303, "GET::"},
      {307, "POST:{}:application/json"},
      {308, "POST:{}:application/json"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "POST";
    req.url = srv.Url("/from/" + std::to_string(c.status));
    req.headers = {{"Content-Type", "application/json"}};
    req.body = "{}";
    auto r = Direct().Do(req);
    ASSERT_TRUE(r.ok()) << c.status << ": " << r.error.message();
    EXPECT_EQ(r.response.body, c.want) << c.status;
    EXPECT_EQ(r.response.url, srv.Url("/to?x=1")) << c.status;
    EXPECT_EQ(srv.Requests().back().target, "/to?x=1") << c.status;
  }
}

TEST(HttpClient, FollowsTenRedirectsAndRefusesTheEleventh) {
  // /hop/N sends a relative Location to /hop/N-1; /hop/0 answers.
  TestHttpServer srv([](TestConn& c) {
    while (auto req = c.ReadRequest()) {
      int n = std::stoi(req->target.substr(5));
      if (n == 0) {
        c.Respond(200, {}, "arrived");
      } else {
        c.Respond(302, {{"Location", std::to_string(n - 1)}}, "");
      }
    }
  });
  auto ten = Direct().Do(Req(srv.Url("/hop/10")));
  ASSERT_TRUE(ten.ok()) << ten.error.message();
  EXPECT_EQ(ten.response.body, "arrived");
  auto eleven = Direct().Do(Req(srv.Url("/hop/11")));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error.message(), "Get \"" + srv.Url("/hop/0") + "\": stopped after 10 redirects");
  // A redirect without a Location is an answer like any other.
  TestHttpServer bare(TestHttpServer::Always(302, {}, "no location"));
  auto r = Direct().Do(Req(bare.Url("/")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response.status, 302);
  EXPECT_EQ(r.response.body, "no location");
}

TEST(HttpClient, GzipAnswersAreDecoded) {
  std::string body = testing::Gzip("first member, ") + testing::Gzip("second member");
  TestHttpServer srv(TestHttpServer::Always(200, {{"Content-Encoding", "gzip"}}, body));
  auto r = Direct().Do(Req(srv.Url("/")));
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.response.body, "first member, second member");
  EXPECT_FALSE(r.response.HasHeader("Content-Encoding"));
  EXPECT_FALSE(r.response.HasHeader("Content-Length"));
  // A caller that asks for an encoding itself gets the bytes as sent.
  HttpRequest own = Req(srv.Url("/"));
  own.headers = {{"Accept-Encoding", "gzip"}};
  auto raw = Direct().Do(own);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.response.body, body);
  // An answer without a body carries no gzip stream to undo.
  for (int status : {200, 204}) {
    TestHttpServer empty(TestHttpServer::Always(status, {{"Content-Encoding", "gzip"}}, ""));
    auto none = Direct().Do(Req(empty.Url("/")));
    ASSERT_TRUE(none.ok()) << status << ": " << none.error.message();
    EXPECT_EQ(none.response.status, status);
    EXPECT_EQ(none.response.body, "");
  }
  // A corrupt body is a failure, not a short file.
  TestHttpServer bad(TestHttpServer::Always(200, {{"Content-Encoding", "gzip"}}, "not gzip at all"));
  auto broken = Direct().Do(Req(bad.Url("/")));
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.inBody);
  EXPECT_THAT(broken.error.message(), HasSubstr("gzip: invalid header"));
}

long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(HttpClient, LargeDownloadStreamsInConstantMemory) {
  constexpr std::size_t kSize = 100u << 20;
  TestHttpServer srv([](TestConn& c) {
    if (!c.ReadRequest()) return;
    c.WriteRaw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
    std::string block(256 * 1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
    for (std::size_t sent = 0; sent < kSize; sent += block.size()) {
      if (!c.WriteRaw(block)) return;
    }
  });
  std::string block(256 * 1024, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
  long before = PeakRssKiB();
  std::size_t total = 0;
  bool same = true;
  int headers = 0;
  BodyHandler h;
  h.onHeader = [&](const HttpResponse& head) {
    ++headers;
    EXPECT_EQ(head.status, 200);
    return base::Error();
  };
  h.onData = [&](std::string_view d) {
    // Each piece must be the next bytes of the repeated block.
    while (!d.empty()) {
      std::size_t at = total % block.size();
      std::size_t n = std::min(d.size(), block.size() - at);
      same = same && std::memcmp(d.data(), block.data() + at, n) == 0;
      total += n;
      d.remove_prefix(n);
    }
    return base::Error();
  };
  auto r = Direct().Stream(Req(srv.Url("/big"), std::chrono::seconds(30)), h);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(headers, 1);
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(same);
  long growthMiB = (PeakRssKiB() - before) / 1024;
  EXPECT_LT(growthMiB, 32) << "peak RSS grew by " << growthMiB << " MiB for a 100 MiB body";
}

TEST(HttpClient, HeaderHandlerAndSinkFailuresStopTheTransfer) {
  TestHttpServer srv(TestHttpServer::Always(200, {}, "0123456789"));
  BodyHandler refuse;
  refuse.onHeader = [](const HttpResponse&) { return base::Error("no content disposition"); };
  refuse.onData = [](std::string_view) { return base::Error(); };
  auto r = Direct().Stream(Req(srv.Url("/")), refuse);
  EXPECT_EQ(r.error.message(), "Get \"" + srv.Url("/") + "\": no content disposition");
  EXPECT_FALSE(r.inBody);
  EXPECT_EQ(r.response.status, 200);

  BodyHandler full;
  full.onData = [](std::string_view) { return base::Error("write: no space left on device"); };
  auto w = Direct().Stream(Req(srv.Url("/")), full);
  EXPECT_THAT(w.error.message(), HasSubstr("no space left on device"));
  EXPECT_TRUE(w.inBody);
}

TEST(HttpClient, LoopbackIsNotProxiedFromTheEnvironment) {
  TestHttpServer srv(TestHttpServer::Always(200, {}, "direct"));
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  testing::ScopedEnv a("HTTP_PROXY", dead), b("http_proxy", dead), c("NO_PROXY", ""), d("no_proxy", "");
  auto r = HttpClient().Do(Req(srv.Url("/")));
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.response.body, "direct");
}

}  // namespace
}  // namespace orvidel::net
