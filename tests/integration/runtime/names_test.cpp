// The program under test reaches its server by name, over TLS, with what the machine provides: a name from
// /etc/hosts, a name only the DNS server of /etc/resolv.conf knows (a real dnsmasq), and the machine's
// trusted roots at their usual path, whatever /etc/nsswitch.conf names. The test runs in network and mount
// namespaces of its own, where those files are the test's and port 53 is free.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>

#include "rt.h"
#include "support/net_peers.h"
#include "support/netns.h"
#include "support/support.h"
#include "support/test_http_server.h"

namespace orvidel::rt {
namespace {

using ::testing::HasSubstr;

// Puts the file or directory at source over target, in this mount namespace only.
void Cover(const std::string& target, const std::string& source) {
  ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
      << target << ": " << std::strerror(errno);
}

TEST(ServerByName, TheAgentFindsItsServerInTheHostsFileAndTheDnsAndTrustsTheMachinesRoots) {
  if (!orvidel::testing::HaveCommand("dnsmasq")) GTEST_SKIP() << "dnsmasq is missing (package dnsmasq-base)";
  if (!orvidel::testing::InOwnNetworkNamespace()) return;
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);

  orvidel::testing::TempDir tmp;
  orvidel::testing::TestCA ca("DNS:kestrovan-hosts.test,DNS:kestrovan-dns.test");
  ASSERT_TRUE(ca.ok()) << ca.error();
  ::mkdir((tmp / "certs").c_str(), 0755);
  orvidel::testing::WriteFile(tmp / "certs/ca-certificates.crt", orvidel::testing::ReadFile(ca.caFile()));
  orvidel::testing::WriteFile(tmp / "hosts",
                              "127.0.0.1 localhost\n127.0.0.1 kestrovan-hosts.test kestrovan-other.test\n");
  orvidel::testing::WriteFile(tmp / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n");
  // No source that the program could use: a lookup that followed this file would find nothing.
  orvidel::testing::WriteFile(tmp / "nsswitch.conf", "hosts: kestrovan-missing-module\n");
  Cover("/etc/hosts", tmp / "hosts");
  Cover("/etc/resolv.conf", tmp / "resolv.conf");
  Cover("/etc/nsswitch.conf", tmp / "nsswitch.conf");
  Cover("/etc/ssl/certs", tmp / "certs");

  orvidel::testing::ChildProcess dns(
      {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
       "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--user=root",
       "--pid-file=" + tmp / "dnsmasq.pid", "--local=/test/", "--address=/kestrovan-dns.test/127.0.0.1"});
  ASSERT_TRUE(orvidel::testing::WaitForPort(53)) << "dnsmasq does not listen";

  orvidel::testing::TestHttpServer server(
      [](orvidel::testing::TestConn& c) {
        while (auto req = c.ReadRequest()) {
          if (req->target == "/api/agent/token") {
            c.Respond(200, {{"Content-Type", "application/json"}},
                      R"({"token":"aa.bb.cccccccccccccccccccc"})");
          } else if (req->target == "/api/agent/verify") {
            c.Respond(200, {{"Content-Type", "application/json"}}, R"({"status":"ok"})");
          } else {
            c.Respond(404, {}, "");
          }
        }
      },
      {.tls = true, .certFile = ca.certFile(), .keyFile = ca.keyFile()});

  struct Case {
    std::string host;
    std::string expected;  // in the program log
  };
  const std::vector<Case> cases = {
      {"kestrovan-hosts.test", "[agent] AgentToken is set and valid: "},
      {"kestrovan-dns.test", "[agent] AgentToken is set and valid: "},
      {"kestrovan-nowhere.test", "lookup kestrovan-nowhere.test: no such host"},
      {"kestrovan-other.test", "[agent] Error getting agent token: "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.host);
    const std::size_t requests = server.Requests().size();
    const std::string dir = tmp / std::to_string(i);
    SpawnOptions o;
    o.env = {"HOME=" + tmp / "home", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    Process p(
        orvidel::testing::ProgramPath(),
        {"--config-dir", dir + "/conf", "--data-dir", dir + "/data", "--log-dir", dir + "/log",
         "--program-dir", dir + "/bin", "--listen-port", std::to_string(FreeLoopbackPort()), "--server-url",
         "https://" + c.host + ":" + std::to_string(server.port()), "--sec-code", "123456"},
        o);
    EXPECT_TRUE(p.WaitForOutput(c.expected, 30s)) << p.out() << p.err();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30s), 0) << p.out() << p.err();
    // Reached by its name: the token request and then the verification (each sent again if it failed or
    // timed out), with the name in the Host header. The channel's dials, which follow the verification, may
    // or may not come before the stop.
    const bool reached = c.expected.find("valid") != std::string::npos;
    std::vector<std::string> api;
    const std::string host = c.host + ":" + std::to_string(server.port());
    for (const orvidel::testing::TestRequest& r : Since(server.Requests(), requests)) {
      if (r.target.rfind("/agent/websocket?", 0) == 0) continue;
      api.push_back(r.method + " " + r.target);
      EXPECT_EQ(r.Header("Host"), host) << r.target;
    }
    if (reached) {
      EXPECT_TRUE(SentInOrder(api, {"POST /api/agent/token", "POST /api/agent/verify"})) << p.out();
    } else {
      EXPECT_EQ(server.Requests().size(), requests) << p.out();
    }
    if (c.host == "kestrovan-other.test") {
      // Found, but the server's certificate does not name it.
      EXPECT_THAT(p.out(), HasSubstr("certificate")) << p.out();
    }
  }
}

}  // namespace
}  // namespace orvidel::rt
