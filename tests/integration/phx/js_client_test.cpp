// The test Phoenix server against the JavaScript Phoenix client (npm "phoenix" with "ws" as its transport,
// run by Node.js), so that what our client's tests rely on is what a real client sees.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/phx_server.h"
#include "support/support.h"

// Declared here so the whole process environment can be copied into the child's environment below.
extern char** environ;

namespace orvidel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTopic = "agent:control";

// Installs the pinned client packages once per build tree.
std::string NodeModules() {
  // The packages live under the build tree's phx-npm directory, and the install is skipped when
  // both package.json files already exist there.
  std::string dir = std::string(ORVIDEL_BINARY_DIR) + "/phx-npm";
  if (Exists(dir + "/node_modules/phoenix/package.json") && Exists(dir + "/node_modules/ws/package.json"))
    return dir + "/node_modules";
  RunOptions opts;
  opts.timeout = 300s;
  auto r = Run({"npm", "install", "--no-save", "--no-audit", "--no-fund", "--no-package-lock", "--prefix",
                dir, "phoenix@1.8.17", "ws@8.23.2"},
               opts);
  // On failure the returned string is the error text rather than a path, so the caller's Exists
  // assertion fails and prints it.
  if (r.status != 0) return "npm install failed: " + r.out + r.err;
  return dir + "/node_modules";
}

TEST(PhxServerPeer, JavaScriptClientAgrees) {
  if (!HaveCommand("node") || !HaveCommand("npm"))
    GTEST_SKIP()
        << "node or npm is missing: the test Phoenix server is not checked against the JavaScript client";
  std::string modules = NodeModules();
  ASSERT_TRUE(Exists(modules)) << modules;

  PhxServer server;
  PhxScript script;
  script.join_response = {{"id", 7}, {"name", "host-1"}};
  // The server answers a get_vpn_config push with ok and a configuration text.
  script.pushes["get_vpn_config"] = {PhxReply::kOk, "client\nremote 127.0.0.1 1194\n"};
  server.SetScript(script);

  // Copies the current environment so node still finds its tools. NODE_PATH then lets the check
  // script resolve the installed packages, and PHX_URL points it at the server's /agent endpoint.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["NODE_PATH"] = modules;
  env["PHX_URL"] = "ws://127.0.0.1:" + std::to_string(server.port()) + "/agent";
  RunResult result;
  // Node runs on its own thread because the script waits on pushes driven from this thread; result
  // is read only after the join.
  std::thread node([&] {
    RunOptions opts;
    opts.env = env;
    opts.timeout = 60s;
    result = orvidel::testing::Run(
        {"node", "--test", SourceDir() + "/tests/integration/phx/js/phoenix_client_check.cjs"}, opts);
  });

  // Steps through the exchange with the script: wait for "ready", push "reload", wait for
  // "got_reload", then push phx_close. Each step runs only if the previous one arrived, so a
  // stalled script costs at most the 30 s waits.
  auto conn = server.WaitConnection(0, 30s);
  bool got_ready = false, got_reload = false;
  if (conn) {
    got_ready = conn->WaitEvent("ready", 30s).has_value();
    if (got_ready) conn->Push(kTopic, "reload", PhxJson::object());
    got_reload = got_ready && conn->WaitEvent("got_reload", 30s).has_value();
    if (got_reload) conn->Push(kTopic, "phx_close", PhxJson::object());
  }
  // Joined before any assertion, so an early ASSERT return never leaves the thread running.
  node.join();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(got_ready);
  EXPECT_TRUE(got_reload);
  EXPECT_EQ(result.status, 0) << result.out << result.err;

  auto req = conn->Request();
  ASSERT_TRUE(req);
  // The JavaScript client must have appended /websocket to the path and carried the token and
  // vsn=2.0.0 in the query.
  EXPECT_EQ(req->target.rfind("/agent/websocket?", 0), 0u) << req->target;
  EXPECT_NE(req->target.find("token=a.b.c"), std::string::npos) << req->target;
  EXPECT_NE(req->target.find("vsn=2.0.0"), std::string::npos) << req->target;
  // Exactly one join, whose join_ref equals its ref; at least three heartbeats, each on topic
  // "phoenix" with a null join_ref.
  int joins = 0, beats = 0;
  for (const auto& f : conn->Frames()) {
    if (f.event == "phx_join") {
      ++joins;
      EXPECT_EQ(f.join_ref, f.ref);
      EXPECT_EQ(f.payload["agent"], "Kestrovan Agent");
    }
    if (f.event == "heartbeat") {
      ++beats;
      EXPECT_EQ(f.topic, "phoenix");
      EXPECT_TRUE(f.join_ref.is_null());
    }
  }
  EXPECT_EQ(joins, 1);
  EXPECT_GE(beats, 3);
}

}  // namespace
}  // namespace orvidel::testing
