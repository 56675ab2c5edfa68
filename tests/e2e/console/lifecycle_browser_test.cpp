// The log, restart and update pages in headless Chromium (Debian's chromium through npm playwright-core)
// against the built program, run as a child from an installation directory of its own and connected to a
// test server (token API, control channel, update files) with the "fake" OpenVPN emulator behind a
// stand-in executable. The browser script follows the live log, reloads, restarts, fails an update (a
// signature by a key the build does not trust) and then installs one (the newer build, packed by GNU tar
// and signed by minisign with the key the build trusts), and leaves screenshots at a wide and a narrow
// window in <build>/screenshots for a look by eye.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <utility>

#include "console_rig.h"
#include "support/phx_server.h"

namespace orvidel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kToken[] = "aa.bb.cccccccccccccccccccccccccccccccccccccccc";

class LifecycleInBrowser : public BrowserTest {
 protected:
  // The test server: a token and its verification, the channel with an offered version, and the update
  // files that the test publishes.
  void Serve(const std::string& offered) {
    PhxScript script;
    script.join_response = {{"id", 42},
                            {"name", "pc-42"},
                            {"token", kToken},
                            {"server_version", "3.1.0"},
                            {"agent_version", offered}};
    script.pushes["get_vpn_config"] = {PhxReply::kOk, "client\nremote 127.0.0.1 1194\n"};
    server.SetScript(script);
    server.SetHttpHandler([this](const PhxHttpRequest& r) {
      PhxHttpAnswer a;
      if (r.target.find("/api/agent/") == 0) {
        a.headers = {{"Content-Type", "application/json"}};
        a.body = r.target.find("/verify") != std::string::npos
                     ? "{\"status\":\"ok\"}"
                     : std::string("{\"token\":\"") + kToken + "\"}";
        return a;
      }
      if (r.target == "/test/release-download") {
        ReleaseDownload();
        return a;
      }
      std::string name, body;
      if (r.target == "/orvidel/linux/x86/tar") {
        // The second download is held until the browser script has seen the pages while the update runs
        // (and never as long as the agent's wait for a download's first byte).
        if (++archiveRequests == 2) {
          std::unique_lock lk(releaseMu);
          releaseCv.wait_for(lk, 45s, [&] { return released; });
        }
        name = "orvidel.tar.gz";
        body = archive;
      } else if (r.target == "/orvidel/linux/x86/tar/minisign") {
        // The first update gets a signature by a key the build does not trust, the second a good one.
        name = "orvidel.tar.gz.minisig";
        body = ++signatureRequests == 1 ? untrustedSignature : signature;
      } else {
        a.status = 404;
        return a;
      }
      a.headers = {{"Content-Type", "application/octet-stream"},
                   {"Content-Disposition", "attachment; filename=\"" + name + "\""}};
      a.body = body;
      return a;
    });
  }

  // The archive of the staged bin/, packed by GNU tar, and its signatures by the key the program trusts
  // and by another.
  void Publish(const std::string& stage, const std::string& version) {
    const std::string path = tmp / "orvidel.tar.gz";
    RunOptions slow;
    slow.timeout = 180s;
    auto packed = orvidel::testing::Run(
        {"sh", "-c", "tar --format=gnu -cf - -C '" + stage + "' bin | gzip -1 > '" + path + "'"}, slow);
    ASSERT_EQ(packed.status, 0) << packed.err;
    archive = ReadFile(path);
    for (auto [key, out] : {std::pair{UpdateSigningKey(), &signature},
                            std::pair{UpdateFixture("other.key"), &untrustedSignature}}) {
      ::unlink((path + ".minisig").c_str());
      auto sig = orvidel::testing::Run({"minisign", "-S", "-s", key, "-m", path, "-x", path + ".minisig",
                                        "-t", "timestamp:1700000000 version:" + version});
      ASSERT_EQ(sig.status, 0) << sig.out << sig.err;
      *out = ReadFile(path + ".minisig");
    }
  }

  RunResult Browse(const std::string& scenario, std::map<std::string, std::string> extra = {}) {
    extra["SERVER_URL"] = "http://127.0.0.1:" + std::to_string(server.port());
    RunResult r = BrowserTest::Browse("lifecycle_check.cjs", scenario, extra, 300s);
    ReleaseDownload();  // should the script have ended before it
    return r;
  }

  void ReleaseDownload() {
    {
      std::lock_guard lk(releaseMu);
      released = true;
    }
    releaseCv.notify_all();
  }

  std::string Config() {
    return "listen-port = " + std::to_string(port_) +
           "\nserver-url = \"http://127.0.0.1:" + std::to_string(server.port()) +
           "\"\nsec-code = \"123456\"\nopenvpn-executable = \"" + StandInOpenVPN() + "\"\n";
  }

  PhxServer server;
  // Written before the program starts, then only read by the server's request tasks.
  std::string archive, signature, untrustedSignature;
  std::atomic<int> archiveRequests{0}, signatureRequests{0};
  // The second download waits for the browser script's word (GET /test/release-download).
  std::mutex releaseMu;
  std::condition_variable releaseCv;
  bool released = false;
};

// The live log of a run in a terminal (the journal on standard output, so no tail of a file): lines of the
// requests appear, a logged script stays text, the reader's scroll position is kept, and stopping the
// program shows the closed line.
TEST_F(LifecycleInBrowser, TheLiveLogFollowsTheProgramUntilItStops) {
  Serve("1.0.0");
  AgentProcess agent(tmp, Config());
  ASSERT_TRUE(ConsoleUp(agent));
  RunResult r = Browse("log", {{"AGENT_PID", std::to_string(agent.pid())}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(agent.Wait(40s), 0) << agent.Output();
}

// Reload and restart from /restart, then two updates from /update: one whose signature is refused and one
// that installs the newer build, which then runs under the same process id.
TEST_F(LifecycleInBrowser, ReloadRestartAndUpdateFromTheConsole) {
  const std::string next = NextProgramPath();
  if (!Exists(next)) GTEST_SKIP() << "the newer build is not built";
  for (const char* tool : {"minisign", "tar", "gzip"})
    if (!HaveCommand(tool)) GTEST_SKIP() << "no " << tool;
  if (!ProgramTrustsSigningKey())
    GTEST_SKIP() << "the program does not check updates with the key of " << UpdateSigningKey();
  auto nextVersion = orvidel::testing::Run({next, "--version"});
  std::string version = nextVersion.out.substr(nextVersion.out.rfind(' ') + 1);
  while (!version.empty() && version.back() == '\n') version.pop_back();
  ASSERT_FALSE(version.empty()) << nextVersion.out;

  fs::create_directories(tmp / "install/bin");
  fs::create_directories(tmp / "stage/bin");
  const std::string exe = tmp / "install/bin/orvidel";
  fs::copy_file(ProgramPath(), exe);
  ::chmod(exe.c_str(), 0755);
  fs::copy_file(next, tmp / "stage/bin/orvidel");
  ::chmod((tmp / "stage/bin/orvidel").c_str(), 0755);
  Serve(version);
  Publish(tmp / "stage", version);

  AgentProcess agent(tmp, Config(), {.exe = exe, .args = {"--install-dir", tmp / "install"}, .env = {}});
  // Running, with the newer version offered (the first join may still have said it cannot update).
  ASSERT_TRUE(agent.WaitFor("status change: Starting -> Running")) << agent.Output();
  ASSERT_TRUE(agent.WaitFor("Setting update version " + version)) << agent.Output();
  ASSERT_TRUE(ConsoleUp(agent));
  const pid_t pid = agent.pid();

  RunResult r = Browse("lifecycle", {{"NEXT_VERSION", version}});
  EXPECT_EQ(r.status, 0) << r.out << r.err << "\nThe program's output:\n" << agent.Output();

  // The same process, now the newer build.
  ASSERT_EQ(agent.pid(), pid);
  EXPECT_EQ(::kill(pid, 0), 0) << agent.Output();
  EXPECT_EQ(orvidel::testing::Run({"cmp", "-s", exe, next}).status, 0);
  std::string out = agent.Output();
  for (const char* line :
       {"[web] Reloading agent", "[web] Restarting agent", "[web] Updating agent",
        "[web] Error updating agent: error validating update files: ", "[web] Agent updated, restarting"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_NE(out.find("[main] Kestrovan Agent " + version + " started"), std::string::npos) << out;
  EXPECT_EQ(out.find("GET /api/status"), std::string::npos) << "the monitors' polls are not logged";
  EXPECT_EQ(agent.Stop(), 0) << agent.Output();
}

}  // namespace
}  // namespace orvidel::testing
