/*
 * Tests the router's path cleaning, Location escaping and loopback Host check, then its dispatch
 * through a fixture table. In that table each handler writes its own name and the path it sees,
 * and each layer appends a letter to a trace: "m" for the main router and "p" for the page group.
 * Serve clears the trace, builds a GET with a chosen Host and listener kind, and returns the
 * recorder. The trace shows which layers ran before the answer.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include "recorder.h"

namespace orvidel::web {
namespace {

using testing::MakeRequest;
using testing::Recorder;

// Empty input becomes "/" and a missing leading slash is added. Repeated slashes collapse, and "."
// and ".." are resolved without climbing above the root. A trailing slash is kept only when the
// input ends in one, so "/a/b/.." gives "/a" but "/a/b/../" gives "/a/". A backslash is not a
// separator and stays in place.
TEST(CleanPath, ResolvesDotsAndSlashesAndKeepsATrailingSlash) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"config", "/config"},
      {"//config", "/config"},
      {"/config/", "/config/"},
      {"/a/../config", "/config"},
      {"/./config", "/config"},
      {"/../../config", "/config"},
      {"/static//css/app.css", "/static/css/app.css"},
      {"/static/css/", "/static/css/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/./\\evil.com", "/\\evil.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Every byte outside the kept set is written as %XX in upper-case hex, one escape per byte, so "é"
// (bytes C3 A9) becomes "%C3%A9". That covers backslash, control characters, space, '%', '?' and
// '#'. Slash, letters and the punctuation in the last case pass unchanged.
TEST(EscapeLocationPath, EncodesWhatCouldLeaveTheSiteOrTheHeader) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/config", "/config"},
      {"/\\evil.com", "/%5Cevil.com"},
      {"/\t/evil.com", "/%09/evil.com"},
      {"/a b", "/a%20b"},
      {"/a\r\nSet-Cookie:x", "/a%0D%0ASet-Cookie:x"},
      {"/100%", "/100%25"},
      {"/q?x#y", "/q%3Fx%23y"},
      {"/\xc3\xa9", "/%C3%A9"},
      {"/a:b@c!$&'()*+,;=-._~", "/a:b@c!$&'()*+,;=-._~"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLocationPath(c.in), c.want) << c.in;
}

// Accepted hosts are "localhost" in any case, any 127.x.x.x address and the bracketed "[::1]",
// each with an optional port that must be numeric. Names that only begin with an accepted form are
// refused, and so are an unbracketed "::1" and an empty host.
TEST(IsLoopbackHost, AcceptsOnlyNamesOfThisMachine) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"localhost", true},
      {"LocalHost:3366", true},
      {"127.0.0.1", true},
      {"127.0.0.1:3366", true},
      {"127.1.2.3:80", true},
      {"[::1]", true},
      {"[::1]:3366", true},
      {"", false},
      {"attacker.test", false},
      {"attacker.test:3366", false},
      {"localhost.attacker.test", false},
      {"128.0.0.1", false},
      {"127.0.0.1.nip.io", false},
      {"[::2]:3366", false},
      {"::1", false},
      {"localhost:x", false},
      {"[::1]x", false},
      {"10.0.0.1:3366", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.ok) << c.host;
}

// A table like the console's, with handlers that name themselves and layers that leave a trace.
class RouterServe : public ::testing::Test {
 protected:
  // The main layer wraps every route, while the page layer wraps only routes in the "/" group. The
  // "/api" group adds no layer.
  void SetUp() override {
    auto named = [](std::string name) {
      return [name](ResponseWriter& w, Request& r) { w.Write(name + ":" + r.path); };
    };
    auto trace = [this](std::string mark) {
      return [this, mark](Handler next) {
        return Handler([this, mark, next](ResponseWriter& w, Request& r) {
          layers += mark;
          next(w, r);
        });
      };
    };
    main.Use(trace("m"));
    main.Handle("/favicon.ico", NotFound);
    main.HandlePrefix("/static/", named("static"), true);
    main.Group("/api").Handle("/api/status", named("api"));
    Router& pages = main.Group("/");
    pages.Use(trace("p"));
    pages.Handle("/", named("status"));
    pages.Handle("/config", named("config"));
    pages.Handle("/config/edit", named("edit"));
  }

  // The default Host is a loopback address, and the default listener is not loopback, so the Host
  // check passes unless a test asks otherwise.
  Recorder Serve(const std::string& path, const std::string& query = "", bool loopback = false,
                 const std::string& host = "127.0.0.1:3366") {
    layers.clear();
    Request r = MakeRequest("GET", path, query);
    r.viaLoopback = loopback;
    r.header.set("Host", host);
    Recorder w;
    main.Serve(w, r);
    return w;
  }

  Router main;
  std::string layers;
};

// The trace "mp" shows that the main layer runs before the page layer. The prefix route's handler
// sees the path after "/static/".
TEST_F(RouterServe, PathsGoToTheirRouteWithTheirLayers) {
  struct Case {
    const char* path;
    const char* body;
    const char* layers;
  } cases[] = {
      {"/", "status:/", "mp"},
      {"/config", "config:/config", "mp"},
      {"/config/edit", "edit:/config/edit", "mp"},
      {"/api/status", "api:/api/status", "m"},
      {"/static/css/app.css", "static:css/app.css", "m"},
      {"/static/", "static:", "m"},
  };
  for (const auto& c : cases) {
    Recorder w = Serve(c.path);
    EXPECT_EQ(w.code, 200) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
    EXPECT_EQ(layers, c.layers) << c.path;
  }
}

// Matching is exact, so "/config/" and "/api/status/" differ from their routes and "/static"
// misses the prefix. The 404 is decided before any layer runs, so the trace stays empty.
TEST_F(RouterServe, PathsThatNameNothingGetAPlain404WithoutAnyLayer) {
  for (const char* path : {"/config/", "/static", "/api/x", "/api/status/", "/setupx", "/api", "/nothing"}) {
    Recorder w = Serve(path);
    EXPECT_EQ(w.code, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
    EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(layers, "") << path;
  }
  // Inside the main layers, with the same answer.
  Recorder w = Serve("/favicon.ico");
  // "/favicon.ico" is routed to NotFound, so the main layer runs before the same 404 answer.
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(layers, "m");
}

// The 301 points at the cleaned and escaped path with the query appended. No layer runs, so the
// trace stays empty.
TEST_F(RouterServe, UncleanPathsAreRedirectedToTheirCleanFormBeforeAnyLayer) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"//config", "", "/config"},
      {"/a/../config", "x=1", "/config?x=1"},
      {"/./\\evil.com", "", "/%5Cevil.com"},
      {"/./\t/evil.com", "", "/%09/evil.com"},
      {"", "", "/"},
      {"/static/./css/../css/app.css", "", "/static/css/app.css"},
  };
  for (const auto& c : cases) {
    Recorder w = Serve(c.path, c.query);
    EXPECT_EQ(w.code, 301) << c.path;
    EXPECT_EQ(w.Get("Location"), c.location) << c.path;
    EXPECT_EQ(layers, "") << c.path;
  }
}

// On a loopback listener a foreign Host gets 403 before anything else, even for "//config", which
// would otherwise be redirected.
TEST_F(RouterServe, ALoopbackListenerRefusesForeignHostsBeforeAnything) {
  for (const char* host : {"attacker.test:3366", "attacker.test", "192.168.1.5:3366"}) {
    for (const char* path : {"/", "//config", "/nothing", "/static/css/app.css"}) {
      Recorder w = Serve(path, "", true, host);
      EXPECT_EQ(w.code, 403) << host << path;
      EXPECT_EQ(w.body, "Forbidden - Host header not allowed\n");
      EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(layers, "");
    }
  }
  EXPECT_EQ(Serve("/", "", true, "localhost:3366").code, 200);
  // Another listen address (every interface, say) checks nothing.
  EXPECT_EQ(Serve("/", "", false, "attacker.test").code, 200);
}

}  // namespace
}  // namespace orvidel::web
