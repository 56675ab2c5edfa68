#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "base/panic.h"
#include "rig.h"
#include "web/embedded.h"

namespace orvidel::webtest {
namespace {

using ::testing::HasSubstr;

// A request the test holds in its handler: the test learns when the handler runs and lets it return.
class Hold {
 public:
  // In the handler: waits until released, at most 20 s.
  void Run() {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, 20s, [&] { return released_; });
    returned_ = true;
  }
  bool WaitEntered(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool Returned() {
    std::lock_guard lk(mu_);
    return returned_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false, returned_ = false;
};

// Test routes: a handler that writes and then aborts, one that the test holds (with a hold given), one
// that takes the connection over and echoes what it reads.
web::ServerOptions WithTestRoutes(web::ServerOptions o = {}, std::shared_ptr<Hold> hold = nullptr) {
  o.extraRoutes = [hold](web::Router&, web::Router& pages) {
    pages.Handle("/test/abort", [](web::ResponseWriter& w, web::Request&) {
      w.Write("partial page");
      base::AbortQuiet("test abort");
    });
    if (hold) {
      pages.Handle("/test/hold", [hold](web::ResponseWriter& w, web::Request&) {
        hold->Run();
        w.Write("held");
      });
    }
    pages.Handle("/test/takeover", [](web::ResponseWriter& w, web::Request&) {
      auto conn = w.Hijack();
      if (!conn) return;
      std::thread([c = std::move(*conn)]() mutable {
        std::string hello = "taken:" + c.buffered();
        ::send(c.fd(), hello.data(), hello.size(), MSG_NOSIGNAL);
        char buf[256];
        ssize_t n;
        while ((n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0)
          ::send(c.fd(), buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }).detach();
    });
  };
  return o;
}

// A handler that the test holds: it counts how many run at once and waits until the test lets them all go.
class Gate {
 public:
  void Run() {
    std::unique_lock lk(mu_);
    ++entered_;
    peak_ = std::max(peak_, ++running_);
    cv_.notify_all();
    cv_.wait_for(lk, 20s, [&] { return open_; });
    --running_;
  }
  // Whether n handlers have entered within the limit.
  bool WaitEntered(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Peak() {
    std::lock_guard lk(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0, running_ = 0, peak_ = 0;
  bool open_ = false;
};

// A console whose connections share a budget of their own, with the gate at "/test/gate".
web::ServerOptions WithCap(std::shared_ptr<web::ConnectionBudget> budget, std::shared_ptr<Gate> gate) {
  web::ServerOptions o;
  o.limits.connections = std::move(budget);
  o.extraRoutes = [gate](web::Router&, web::Router& pages) {
    pages.Handle("/test/gate", [gate](web::ResponseWriter& w, web::Request&) {
      gate->Run();
      w.Write("through");
    });
  };
  return o;
}

const char kGateRequest[] = "GET /test/gate HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
const char kStatusRequest[] = "GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST(ConsoleServer, ConnectionsBeyondTheCapWaitForAPlaceAndAreServedInTurn) {
  auto budget = web::ConnectionBudget::Make(3);
  auto gate = std::make_shared<Gate>();
  Rig rig({}, WithCap(budget, gate));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<Client>(rig.port()));
    ASSERT_TRUE(clients.back()->Send(kGateRequest));
  }
  ASSERT_TRUE(gate->WaitEntered(3));
  EXPECT_FALSE(gate->WaitEntered(4, 300ms)) << "a fourth connection was taken beyond the cap";
  gate->Open();
  for (auto& c : clients) {
    Answer a = ParseAnswer(c->ReadAll());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "through");
  }
  EXPECT_EQ(gate->Peak(), 3);
  EXPECT_TRUE(orvidel::testing::Eventually([&] { return budget->used() <= 1; }, 5s))
      << "only the place of the next accept stays taken: " << budget->used();
  EXPECT_EQ(rig.exitCode, -1);
}

TEST(ConsoleServer, AtTheCapAKeptAliveConnectionIsClosedToMakeRoom) {
  auto budget = web::ConnectionBudget::Make(3);
  auto gate = std::make_shared<Gate>();
  Rig rig({}, WithCap(budget, gate));  // the idle limit stays at 60 s
  Client idle(rig.port());
  idle.Send(kStatusRequest);
  Answer first = idle.ReadAnswer();
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.count("connection"), 0u) << "kept alive while there is room";
  Client held1(rig.port()), held2(rig.port());
  held1.Send(kGateRequest);
  held2.Send(kGateRequest);
  ASSERT_TRUE(gate->WaitEntered(2));
  // Every place is taken now: the kept-alive connection goes, so the next one is served at once.
  EXPECT_TRUE(idle.WaitClosed(10s));
  Client next(rig.port());
  next.Send(kStatusRequest);
  Answer a = next.ReadAnswer();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["connection"], "close") << "no room to keep it";
  gate->Open();
  EXPECT_EQ(ParseAnswer(held1.ReadAll()).status, 200);
  EXPECT_EQ(ParseAnswer(held2.ReadAll()).status, 200);
}

TEST(ConsoleServer, AFailureThatNoLayerCatchesEndsOnlyItsRequest) {
  web::ServerOptions o;
  o.extraRoutes = [](web::Router&, web::Router& pages) {
    pages.Handle("/test/throw", [](web::ResponseWriter& w, web::Request&) {
      w.Write("partial page");
      throw 42;  // no exception type the recovery layer knows
    });
  };
  Rig rig({}, o, false);
  // The request log, which the recovery layer does not cover, fails to write one line.
  rig.tasks.fault = [](std::string_view text) {
    if (text.find(" GET /robots.txt 404 ") != std::string_view::npos) throw std::runtime_error("log\ngone");
  };
  rig.Start();
  Answer a = rig.Get("/test/throw");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "500 Internal Server Error") << "what the handler had written is dropped";
  ASSERT_GE(rig.log.WaitFor("http: panic serving 127.0.0.1:", 5s), 0) << rig.log.Text();
  EXPECT_THAT(rig.log.Lines()[static_cast<std::size_t>(rig.log.Find("http: panic serving"))],
              ::testing::EndsWith(": unknown exception"));

  EXPECT_EQ(rig.Get("/robots.txt").status, 500);
  EXPECT_GE(rig.log.WaitFor(": log\\ngone", 5s), 0) << "escaped, so it forges no line: " << rig.log.Text();
  EXPECT_EQ(rig.Get("/api/status").status, 200);
  EXPECT_EQ(rig.exitCode, -1);
}

// Out of descriptors, the accept fails: the console logs it, pauses for longer each time, and serves the
// waiting connection as soon as a descriptor is free again.
TEST(ConsoleServer, AFailedAcceptIsRetriedAfterAGrowingPause) {
  Rig rig;
  // One request first, so every path of the accept loop has run once while descriptors were left: the
  // sanitizers' first check of a type needs a pipe of its own.
  ASSERT_EQ(rig.Get("/api/status").status, 200);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made while descriptors are left
  ASSERT_GE(client, 0);
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  int lowestFree = ::dup(0);
  ::close(lowestFree);
  rlimit none = own;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);  // every descriptor below is taken
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(rig.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  long third = connected == 0 ? rig.log.WaitFor("retrying in 20ms", 10s) : -1;
  ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_EQ(connected, 0) << std::strerror(errno);
  ASSERT_GE(third, 0) << rig.log.Text();
  EXPECT_TRUE(rig.log.InOrder({"http: Accept error: accept tcp 127.0.0.1:" + std::to_string(rig.port()) +
                                   ": too many open files; retrying in 5ms",
                               "retrying in 10ms", "retrying in 20ms"}));

  const std::string req = kStatusRequest;
  ASSERT_EQ(::send(client, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(client);
  EXPECT_EQ(ParseAnswer(got).status, 200) << got;
  EXPECT_EQ(rig.exitCode, -1);
}

TEST(ConsoleServer, TheRequestLogLineAndItsSkipHeader) {
  Rig rig;
  Answer a = rig.Get("/api/status?x=1");
  ASSERT_EQ(a.status, 200);
  long at = rig.log.WaitFor("GET /api/status ", 5s);
  ASSERT_GE(at, 0) << rig.log.Text();
  std::string line = rig.log.Lines()[static_cast<std::size_t>(at)];
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[web\] [0-9.]+(ns|µs|ms|s) 127\.0\.0\.1:[0-9]+ GET /api/status 200 47)")))
      << line;

  rig.Get("/api/status", "X-Skip-Logging: yes\r\n");
  rig.Get("/api/status", "X-Skip-Logging:\r\n");  // empty: logged
  rig.Get("/favicon.ico");                        // a fence: logged after the others
  ASSERT_GE(rig.log.WaitFor("GET /favicon.ico 404 19", 5s), 0) << rig.log.Text();
  EXPECT_EQ(rig.log.Count("GET /api/status 200 47"), 2u) << rig.log.Text();
}

TEST(ConsoleServer, AHandlerThatAbortsAfterWritingKeepsItsStatusOnTheWireAnd500InTheLog) {
  Rig rig({}, WithTestRoutes());
  Answer a = rig.Get("/test/abort");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "partial pageInternal Server Error\n");
  EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8") << "sniffed from the first write";
  ASSERT_GE(rig.log.WaitFor("GET /test/abort 500 34", 5s), 0) << rig.log.Text();
  EXPECT_GE(rig.log.Find("[web] PANIC: test abort STACK:"), 0);
  // The server goes on.
  EXPECT_EQ(rig.Get("/api/status").status, 200);
}

TEST(ConsoleServer, BeforeSetupEverythingButSetupPathsLeadsToSetup) {
  Rig rig;
  rig.agent->minimum = false;
  for (const char* path : {"/", "/api/status"}) {
    Answer a = rig.Get(path);
    EXPECT_EQ(a.status, 302) << path;
    EXPECT_EQ(a.headers["location"], "/setup") << path;
  }
  EXPECT_EQ(rig.Get("/static/css/app.css").status, 200);
  for (const char* path : {"/favicon.ico", "/robots.txt"}) {
    Answer a = rig.Get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
    EXPECT_GE(rig.log.WaitFor(std::string("GET ") + path + " 404 19", 5s), 0) << path;
  }
  EXPECT_GE(rig.log.WaitFor("GET / 302", 5s), 0);
  // Setup done: the next request passes, without a restart.
  rig.agent->minimum = true;
  EXPECT_EQ(rig.Get("/").status, 200);
}

TEST(ConsoleServer, UncleanPathsRedirectToAReEncodedCleanPathAndUnknownOnesGet404UnLogged) {
  Rig rig;
  struct Case {
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"//config", 301, "/config"},
      {"/a/../config?x=1", 301, "/config?x=1"},
      {"/./%5Cevil.com", 301, "/%5Cevil.com"},
      {"/./%09/evil.com", 301, "/%09/evil.com"},
      {"/./%0D%0ASet-Cookie:%20x=1", 301, "/%0D%0ASet-Cookie:%20x=1"},
      {"/config/", 404, nullptr},
      {"/static", 404, nullptr},
      {"/api/x", 404, nullptr},
      {"/api/status/", 404, nullptr},
  };
  for (const auto& c : cases) {
    Answer a = rig.Get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    if (c.location) {
      EXPECT_EQ(a.headers["location"], c.location) << c.target;
      EXPECT_EQ(a.headers.count("set-cookie"), 0u) << c.target;
    } else {
      EXPECT_EQ(a.body, "404 page not found\n") << c.target;
    }
  }
  // A decoded path routes like the plain one.
  EXPECT_EQ(rig.Get("/api/%73tatus").status, 200);
  EXPECT_EQ(rig.Get("/%zz").status, 400);
  rig.Get("/favicon.ico");
  ASSERT_GE(rig.log.WaitFor("GET /favicon.ico", 5s), 0);
  for (const auto& line : rig.log.Lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("evil"))) << "no layer ran";
    EXPECT_THAT(line, ::testing::Not(HasSubstr("/config")));
  }
}

TEST(ConsoleServer, ALoggedPathCannotForgeLinesOrCarryInvalidUTF8) {
  Rig rig;
  rig.Get("/static/%0Afake%FF");
  ASSERT_GE(rig.log.WaitFor("GET /static/%0Afake%FF 404 19", 5s), 0) << rig.log.Text();
  EXPECT_EQ(rig.log.Find("fake", 0), rig.log.Find("GET /static/%0Afake%FF"));
}

TEST(ConsoleServer, OnALoopbackListenerOnlyLoopbackHostsAreServed) {
  Rig rig;
  for (const char* host : {"attacker.test", "attacker.test:80", "127.0.0.1.attacker.test"}) {
    Client c(rig.port());
    c.Send(std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\nConnection: close\r\n\r\n");
    Answer a = ParseAnswer(c.ReadAll());
    EXPECT_EQ(a.status, 403) << host;
    EXPECT_EQ(a.body, "Forbidden - Host header not allowed\n") << host;
  }
  for (const char* host : {"localhost", "LOCALHOST:1", "127.0.0.1", "[::1]:3366"}) {
    Client c(rig.port());
    c.Send(std::string("GET /api/status HTTP/1.1\r\nHost: ") + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ParseAnswer(c.ReadAll()).status, 200) << host;
  }
}

TEST(ConsoleServer, TheStatusEndpointByteForByteForEveryMethodWithoutAToken) {
  Rig rig;
  for (const char* method : {"GET", "POST"}) {
    Answer a = rig.Get("/api/status", "", method);
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.headers["content-type"], "application/json");
    EXPECT_EQ(a.body, "{\"program_status\":\"Starting\",\"update_error\":\"\"}");
    EXPECT_EQ(a.headers.count("x-csrf-token"), 0u);
  }
  rig.state->SetProgramStatus(state::ProgramStatus::Running);
  rig.state->SetUpdateError(base::Error("update not possible"));
  EXPECT_EQ(rig.Get("/api/status").body,
            "{\"program_status\":\"Running\",\"update_error\":\"update not possible\"}");
  // HEAD: the header with the length, no body.
  Client c(rig.port());
  c.Send("HEAD /api/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  Answer h = ParseAnswer(c.ReadAll());
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers["content-length"], "65");
  EXPECT_EQ(h.body, "");
}

TEST(ConsoleServer, PagesCarryTheirTokenAndTheCookie) {
  Rig rig;
  Answer page = rig.Get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  std::string token = page.headers["x-csrf-token"];
  EXPECT_EQ(token.size(), 88u);
  EXPECT_THAT(page.body, HasSubstr("<title>Status \u00b7 Kestrovan Agent</title>"));
  ASSERT_EQ(page.setCookies.size(), 1u);
  std::string cookie = page.setCookies[0].substr(0, page.setCookies[0].find(';'));
  EXPECT_EQ(rig.Get("/", "Cookie: " + cookie + "\r\nX-CSRF-Token: " + token + "\r\n", "POST").status, 200);
  Answer refused = rig.Get("/", "X-CSRF-Token: " + token + "\r\n", "POST");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden - CSRF token invalid\n");
  EXPECT_EQ(refused.setCookies.size(), 1u) << "a refusal without a cookie carries a new one";
  // The signing key lives in the store, so a later console accepts the same cookie.
  EXPECT_EQ(rig.store->GetSecureToken().size(), 32u);
}

TEST(ConsoleServer, TheEmbeddedStaticTree) {
  Rig rig;
  Answer css = rig.Get("/static/css/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.headers["content-type"], "text/css; charset=utf-8");
  Answer list = rig.Get("/static/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(
      list.body,
      "<pre>\n<a href=\"css/\">css/</a>\n<a href=\"images/\">images/</a>\n<a href=\"js/\">js/</a>\n</pre>\n");
  Answer dir = rig.Get("/static/css?v=1");
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.headers["location"], "css/?v=1");
  EXPECT_EQ(rig.Get("/static/css/app.css/").headers["location"], "../app.css");
  EXPECT_EQ(rig.Get("/static/nope").body, "404 page not found\n");
  struct Type {
    const char* path;
    const char* type;
  } types[] = {
      {"/static/js/app.js", "text/javascript; charset=utf-8"},
      {"/static/images/logo-wide-dark.svg", "image/svg+xml"},
      {"/static/images/globe.jpg", "image/jpeg"},
      {"/static/images/favicon.ico", "image/x-icon"},
      {"/static/css/vendor.css.map", "application/json"},
  };
  for (const auto& t : types) EXPECT_EQ(rig.Get(t.path).headers["content-type"], t.type) << t.path;
  // Every embedded file is served as it is in the tree.
  for (const web::EmbeddedFile& f : web::StaticTree()) {
    std::string disk =
        orvidel::testing::ReadFile(orvidel::testing::SourceDir() + "/src/web/static/" + std::string(f.path));
    EXPECT_EQ(rig.Get("/static/" + std::string(f.path)).body, disk) << f.path;
  }
}

TEST(ConsoleServer, DirectStaticFilesFromAMissingDirectoryAre404WhilePagesRender) {
  orvidel::testing::TempDir empty;
  web::ServerOptions o;
  o.staticMode = "direct";
  o.staticDir = empty / "web/static";
  Rig direct({}, o);
  EXPECT_GE(direct.log.Find("[web] Serving static direct: " + empty / "web/static"), 0);
  EXPECT_EQ(direct.Get("/static/css/app.css").status, 404);
  EXPECT_EQ(direct.Get("/").status, 200);
}

// Each test shortens the time limits it is about; the others keep theirs, which leave a busy machine all the
// time it needs.
TEST(ConsoleServer, TimeLimitsOnRawConnections) {
  // Short, yet long enough for a busy machine to read a first request in time; the idle limit well above
  // the header limit, so that the pause between two requests below falls between them.
  web::ServerOptions o;
  o.limits.header = 1s;
  o.limits.idle = 2500ms;
  Rig rig({}, o);
  {
    // Nothing sent: closed once the header limit has passed since the accept, which comes after t0.
    auto t0 = std::chrono::steady_clock::now();
    Client c(rig.port());
    EXPECT_TRUE(c.WaitClosed(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  }
  {
    // Half a header: closed without an answer.
    Client c(rig.port());
    c.Send("GET /api/status HTTP/1.1\r\nHost: local");
    EXPECT_EQ(c.ReadAll(5s), "");
  }
  {
    // Kept alive: a second request within the idle limit is served, then the idle limit closes it.
    Client c(rig.port());
    c.Send("GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(c.ReadAnswer().status, 200);
    std::this_thread::sleep_for(1200ms);  // longer than the header limit, shorter than the idle one
    // The idle wait after the second answer starts after t0.
    auto t0 = std::chrono::steady_clock::now();
    c.Send("GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(c.ReadAnswer().status, 200);
    EXPECT_TRUE(c.WaitClosed(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2500ms);
  }
  EXPECT_EQ(rig.exitCode, -1);
}

TEST(ConsoleServer, AHeaderOverTheSizeLimitAndAMalformedOneAreRefused) {
  Rig rig;
  Client big(rig.port());
  big.Send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n");
  EXPECT_EQ(ParseAnswer(big.ReadAll()).status, 431);
  Client bad(rig.port());
  bad.Send("GARBAGE\r\n\r\n");
  EXPECT_EQ(ParseAnswer(bad.ReadAll()).status, 400);
  EXPECT_EQ(rig.exitCode, -1);
}

TEST(ConsoleServer, AClientThatNeverReadsIsDroppedAtTheWriteDeadline) {
  web::ServerOptions o;
  o.limits.write = 600ms;
  Rig rig({}, o);
  const int threads = orvidel::testing::ThreadCount();
  Client c(rig.port(), 4096);
  std::string many;
  for (int i = 0; i < 100; ++i) many += "GET /static/css/vendor.css HTTP/1.1\r\nHost: localhost\r\n\r\n";
  c.Send(many);
  // The server's write gives up at its deadline and the connection's task ends by itself, with the client
  // still connected; the stop then has nothing to wait for.
  ASSERT_GE(rig.log.WaitFor("GET /static/css/vendor.css 200", 5s), 0);
  EXPECT_TRUE(orvidel::testing::Eventually([&] { return orvidel::testing::ThreadCount() <= threads; }, 10s))
      << "the connection's task still runs";
  rig.Stop();
  EXPECT_EQ(rig.exitCode, -1);
  EXPECT_LT(rig.log.Find("context deadline exceeded"), 0);
}

TEST(ConsoleServer, StopClosesIdleConnectionsWaitsForActiveOnesAndLeavesTakenOverOnes) {
  auto hold = std::make_shared<Hold>();
  Rig rig({}, WithTestRoutes({}, hold));
  Client idle(rig.port());
  idle.Send("GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_EQ(idle.ReadAnswer().status, 200);
  Client taken(rig.port());
  taken.Send("GET /test/takeover HTTP/1.1\r\nHost: localhost\r\n\r\nearly");
  EXPECT_EQ(taken.Read(11), "taken:early");
  Client busy(rig.port());
  busy.Send("GET /test/hold HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(hold->WaitEntered());

  // The held request goes on once the stop has begun, which the idle connection's close shows.
  bool idleClosed = false;
  std::thread release([&] {
    idleClosed = idle.WaitClosed(10s);
    hold->Release();
  });
  rig.Stop();
  release.join();
  EXPECT_TRUE(idleClosed);
  EXPECT_TRUE(hold->Returned()) << "the stop returned before the running request";
  EXPECT_EQ(rig.exitCode, -1);
  Answer done = busy.ReadAnswer();
  EXPECT_EQ(done.body, "held") << "the running request finished";
  EXPECT_EQ(done.headers["connection"], "close");
  EXPECT_TRUE(taken.Send("still here"));
  EXPECT_EQ(taken.Read(10), "still here") << "the taken-over connection lives on";
  EXPECT_FALSE(Client(rig.port()).connected()) << "no longer listening";
  EXPECT_GE(rig.log.Find("[web] Stopping web server on 127.0.0.1:" + std::to_string(rig.port())), 0);
  EXPECT_GE(rig.log.Find("GET /test/takeover 101 0"), 0);
}

TEST(ConsoleServer, ARequestLongerThanTheStopDeadlineEndsTheProcess) {
  auto hold = std::make_shared<Hold>();
  web::ServerOptions o;
  o.stopDeadline = 500ms;
  Rig rig({}, WithTestRoutes(o, hold));
  Client busy(rig.port());
  busy.Send("GET /test/hold HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(hold->WaitEntered());
  rig.Stop();
  EXPECT_FALSE(hold->Returned()) << "the stop waited for the request instead of its deadline";
  EXPECT_EQ(rig.exitCode, 1);
  EXPECT_GE(rig.log.Find("context deadline exceeded"), 0);
  // The process would end here; the test's goes on, so the request is let go and its task ends first.
  hold->Release();
  Answer late = busy.ReadAnswer();
  EXPECT_EQ(late.body, "held");
  EXPECT_EQ(late.headers["connection"], "close");
}

TEST(ConsoleServer, ListenAddresses) {
  {
    Rig rig({"--listen-host", "::1"});
    ASSERT_TRUE(orvidel::testing::Eventually([&] { return rig.exitCode >= 0; }, 5s));
    EXPECT_EQ(rig.exitCode, 1);
    EXPECT_GE(rig.log.Find("too many colons in address"), 0) << rig.log.Text();
  }
  {
    Rig rig({"--listen-host", "[::1]"});
    if (rig.exitCode >= 0 && rig.log.Find("cannot assign requested address") >= 0)
      GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(rig.exitCode, -1) << rig.log.Text();
    EXPECT_GE(rig.log.Find("[web] Starting web server on [::1]:" + std::to_string(rig.port())), 0);
  }
  {
    // Taken already: the failure is logged and the process would end.
    Rig first;
    Rig second({"--listen-port", std::to_string(first.port())});
    ASSERT_TRUE(orvidel::testing::Eventually([&] { return second.exitCode >= 0; }, 5s));
    EXPECT_GE(second.log.Find("bind: address already in use"), 0) << second.log.Text();
  }
}

TEST(ConsoleServer, AStopBeforeRunWinsAndRunReturnsQuietly) {
  Rig rig({}, {}, false);
  rig.server->Stop();
  std::thread t([&] { rig.server->Run(); });
  t.join();
  EXPECT_EQ(rig.exitCode, -1);
}

}  // namespace
}  // namespace orvidel::webtest
