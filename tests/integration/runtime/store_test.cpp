// The store file across builds and engines: a file the program under test (the 32-bit deliverable, say)
// wrote is read by this tree's native build and by the Go engine, and what they wrote is read by the
// program under test again. Each run takes its token from the file (a verification, no new token) and
// leaves the one the server refreshed it with; between runs both independent readers must agree on the
// file's content and find it sound.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "agent_server.h"
#include "rt.h"
#include "support/kv_check.h"
#include "support/kv_peer.h"
#include "support/support.h"

namespace orvidel::rt {
namespace {

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// A verification of the token, as the server receives it.
std::string Verify(const std::string& token) {
  return "POST /api/agent/verify " + nlohmann::json{{"agent_token", token}}.dump();
}

class StoreAcrossBuilds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvidel::testing::HaveCommand("go"))
      GTEST_SKIP() << "go is not installed; the Go engine needs golang-go";
    peer_ = std::make_unique<orvidel::testing::KvPeer>(tmp.path());
    ASSERT_TRUE(peer_->ok());
  }

  // One run of a program on the data directory: it joins the server, is handed `refresh` as its new token
  // and is stopped by a service stop. Its standard output, the program log, goes to out when given.
  void RunOnce(const std::string& program, const std::string& data, const std::string& refresh,
               std::string* out = nullptr) {
    SCOPED_TRACE(program + " on " + data);
    const int index = server.channel().ConnectionCount();
    SpawnOptions o;
    o.env = {"HOME=" + tmp / "home", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    Process p(program,
              {"--config-dir", tmp / "conf", "--data-dir", data, "--log-dir", tmp / "log", "--program-dir",
               tmp / "bin", "--listen-port", std::to_string(FreeLoopbackPort()), "--server-url",
               server.Address(), "--sec-code", "123456"},
              o);
    auto conn = server.channel().WaitConnection(index, 60s);
    ASSERT_TRUE(conn && conn->WaitEvent("phx_join", 30s)) << p.out() << p.err();
    // Read up to the join, so that the token line of a fetch before it is not taken for the refresh's.
    ASSERT_TRUE(p.WaitForOutput("joined channel 'agent:control'", 30s)) << p.out() << p.err();
    std::size_t mark = p.out().size();
    conn->Push("agent:control", "agent_token_refresh", {{"token", refresh}});
    ASSERT_TRUE(p.WaitForOutput("[agent] Updated AgentToken: ", 30s, mark)) << p.out() << p.err();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(60s), 0) << p.out() << p.err();
    if (out) *out = p.out();
  }

  // The store bucket of the file as the Go engine reads it, after its own check of the whole file, and as
  // the independent checker reads it; both must agree.
  std::map<std::string, std::string> Read(const std::string& path) {
    auto r = peer_->Run({"dump", path});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    std::map<std::string, std::string> go;
    const std::string prefix = "/" + Hex("store") + " ";
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      std::istringstream f(line.substr(prefix.size()));
      std::string key, eq, value;
      f >> key >> eq >> value;
      if (eq == "=") go[Unhex(key)] = Unhex(value);
    }
    auto check = orvidel::testing::CheckKvFile(orvidel::testing::ReadFile(path));
    EXPECT_TRUE(check.problems.empty()) << path << "\n" << check.Report();
    EXPECT_EQ(check.buckets["store"], go) << path;
    return go;
  }

  orvidel::testing::TempDir tmp;
  const std::string kToken = "aa.bb." + std::string(40, 'a');
  AgentServer server{kToken};
  std::unique_ptr<orvidel::testing::KvPeer> peer_;
};

TEST_F(StoreAcrossBuilds, AStoreFileGoesFromTheProgramToTheNativeBuildAndTheGoEngineAndBack) {
  const std::string program = orvidel::testing::ProgramPath(), native = orvidel::testing::NativeProgramPath();
  const std::string file = tmp / "data/orvidel.db";
  struct Step {
    std::string who, program, refresh;
  };
  // The first run fetches a token with the security code; every later one verifies the token the last
  // run left in the file.
  const std::vector<Step> steps = {
      {"the program under test, on a new file", program, "bb.cc." + std::string(40, 'b')},
      {"the native build, on the program's file", native, "cc.dd." + std::string(300, 'c')},
      {"the program under test, on the native build's file", program, "dd.ee." + std::string(40, 'd')},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.who);
    const std::size_t before = server.RequestTexts().size();
    RunOnce(s.program, tmp / "data", s.refresh);
    if (HasFatalFailure()) return;
    std::map<std::string, std::string> kept = Read(file);
    EXPECT_EQ(kept["AgentToken"], s.refresh);
    if (i == 0) {
      EXPECT_TRUE(SentInOrder(Since(server.RequestTexts(), before),
                              {R"(POST /api/agent/token {"sec_code":"123456"})", Verify(kToken)}));
    } else {
      EXPECT_TRUE(SentInOrder(Since(server.RequestTexts(), before), {Verify(steps[i - 1].refresh)}))
          << "a token was fetched again, or not the file's token verified";
    }
  }

  // A file the Go engine wrote with the agent's own sequence of operations.
  const std::string go_file = tmp / "go/orvidel.db";
  ::mkdir((tmp / "go").c_str(), 0700);
  auto r = peer_->Run({"agent", go_file});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> written = Read(go_file);
  ASSERT_EQ(written["AgentToken"], "short");
  const std::size_t before = server.RequestTexts().size();
  RunOnce(program, tmp / "go", "ee.ff." + std::string(40, 'e'));
  EXPECT_TRUE(SentInOrder(Since(server.RequestTexts(), before), {Verify("short")}));
  std::map<std::string, std::string> after = Read(go_file);
  EXPECT_EQ(after["AgentToken"], "ee.ff." + std::string(40, 'e'));
  // What the program had no reason to touch is as the Go engine left it.
  written.erase("AgentToken");
  after.erase("AgentToken");
  EXPECT_EQ(after, written);
}

// A store file that a power cut tore in its first set-up, before its initial pages were synced (here the Go
// engine's set-up, the sector of its free list never written), holds no commit. The agent sets it up
// again, says so, and registers as on a new file, where it used to end with status 1 at every start.
TEST_F(StoreAcrossBuilds, AStoreFileTornInItsFirstSetUpIsSetUpAgain) {
  const std::string file = tmp / "data/orvidel.db";
  ::mkdir((tmp / "data").c_str(), 0700);
  auto r = peer_->Run({"dump", file});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string bytes = orvidel::testing::ReadFile(file);
  ASSERT_EQ(bytes.size(), 16384u);
  orvidel::testing::WriteFile(file, bytes.replace(2 * 4096, 512, std::string(512, '\0')), 0600);
  const std::string refresh = "bb.cc." + std::string(40, 'b');
  std::string out;
  RunOnce(orvidel::testing::ProgramPath(), tmp / "data", refresh, &out);
  if (HasFatalFailure()) return;
  EXPECT_THAT(out,
              ::testing::HasSubstr("[store] Store file held no commit, only part of an interrupted first "
                                   "set-up: set it up again\n"));
  EXPECT_TRUE(
      SentInOrder(server.RequestTexts(), {R"(POST /api/agent/token {"sec_code":"123456"})", Verify(kToken)}));
  EXPECT_EQ(Read(file)["AgentToken"], refresh);
}

}  // namespace
}  // namespace orvidel::rt
