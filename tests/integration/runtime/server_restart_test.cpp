// A restart ordered by the server, end to end: the built agent (a copy of it, which the tests move aside,
// replace or delete) gets its token from a test server on loopback, joins the control channel, and is
// sent the restart event. The process replaces itself by the file now at the path it started from and
// runs its whole start-up again; when nothing is there, it stays up with everything stopped and a service
// stop still ends it at once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "api_front.h"
#include "rt.h"
#include "support/phx_server.h"
#include "support/support.h"

namespace orvidel::rt {
namespace {

using orvidel::testing::PhxJson;
using orvidel::testing::ProgramArch;
using ::testing::HasSubstr;
using ::testing::Not;

const char kRunning[] = "[main] Kestrovan Agent status change: Starting -> Running\n";

class ServerOrderedRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvidel::testing::Exists(orvidel::testing::ProgramPath()))
      GTEST_SKIP() << "the program is not built";
    for (const char* d : {"bin", "install"}) ::mkdir((tmp / d).c_str(), 0755);
    Install();
  }

  // Puts a fresh copy of the built program at the installed path.
  void Install() {
    std::filesystem::copy_file(orvidel::testing::ProgramPath(), exe);
    ::chmod(exe.c_str(), 0755);
  }

  std::unique_ptr<Process> StartConnected() {
    SpawnOptions o;
    o.env = {"HOME=" + tmp / "home", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    auto p = std::make_unique<Process>(
        exe,
        std::vector<std::string>{"--config-dir", tmp / "conf", "--data-dir", tmp / "data", "--log-dir",
                                 tmp / "log", "--program-dir", tmp / "bin", "--listen-port",
                                 std::to_string(FreeLoopbackPort()), "--server-url", front.Address(),
                                 "--sec-code", "123456"},
        o);
    EXPECT_TRUE(p->WaitForOutput(kRunning)) << p->out() << p->err();
    conn = server.WaitConnection(0, 30s);
    // The agent counts itself connected once it has taken the join's reply, and then asks whether it can
    // update: events sent before that would race the reply.
    if (!conn || !conn->WaitEvent("phx_join", 30s) || !conn->WaitEvent("can_update", 30s)) {
      p->WaitForOutput("\n[nothing]", 1s);  // for the report
      ADD_FAILURE() << "the agent never joined the control channel\n" << p->out();
    }
    return p;
  }

  orvidel::testing::TempDir tmp;
  const std::string exe = tmp / "install/orvidel";
  orvidel::testing::PhxServer server;
  ApiFront front{server.port(), "aa.bb.cccccccccccccccccccccccccccccccccccccccc"};
  std::shared_ptr<orvidel::testing::PhxConnection> conn;
};

// Everything the agent wrote so far, for a failure report.
std::string Report(Process& p) {
  p.WaitForOutput("\n[nothing]", 500ms);
  return p.out() + p.err();
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(ServerOrderedRestart, TheNewlyInstalledFileRunsTheWholeStartAgainUnderTheSamePid) {
  auto p = StartConnected();
  ASSERT_TRUE(conn);
  const std::string pid = std::to_string(p->pid());
  const std::vector<std::string> first = front.Requests();
  EXPECT_TRUE(SentInOrder(first, {"POST /api/agent/token", "POST /api/agent/verify"}));

  // As an update leaves it: the running file under its backup name, the new one in its place.
  ASSERT_EQ(::rename(exe.c_str(), (exe + ".update-backup").c_str()), 0);
  Install();
  conn->Push("agent:control", "restart", PhxJson::object());

  // The new image starts from scratch: it takes the store's lock again and connects anew.
  std::shared_ptr<orvidel::testing::PhxConnection> again;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !again && p->Alive() && std::chrono::steady_clock::now() < until;) {
    again = server.WaitConnection(1, 200ms);
  }
  ASSERT_TRUE(again) << Report(*p);
  EXPECT_TRUE(again->WaitEvent("phx_join", 30s)) << Report(*p);
  ASSERT_TRUE(p->Alive()) << "the process ended instead of replacing itself";
  EXPECT_TRUE(MapsFile(p->pid(), Inode(exe))) << "the new file is not the program image";
  EXPECT_FALSE(MapsFile(p->pid(), Inode(exe + ".update-backup"))) << "the old image is still there";

  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(), 0) << p->out() << p->err();
  ExpectInOrder(ParseProgramLog(p->out()).lines,
                {
                    "[main] Kestrovan Agent status change: Starting -> Running",
                    "[agent] Got restart command",
                    "[main] Kestrovan Agent " + Version() + " restarting",
                    "[main] Kestrovan Agent status change: Running -> Restarting",
                    "[main] Kestrovan Agent " + Version() + " started",
                    "[main] Starting Service PID:" + pid + " OS:linux ARCH:" + ProgramArch() +
                        " PLATFORM:" + PlatformIn(p->out()) + " EUID:" + std::to_string(::geteuid()),
                    "[store] Opened store DB<\"" + tmp / "data/orvidel.db" + "\">",
                    "[main] Kestrovan Agent status change: Starting -> Running",
                    "[main] Stop Kestrovan Agent",
                    "[main] Kestrovan Agent " + Version() + " stopped",
                });
  EXPECT_THAT(p->out(), Not(HasSubstr("Error restarting agent")));
  // The token fetched by the first image was kept: the new one only verifies it.
  EXPECT_TRUE(SentInOrder(Since(front.Requests(), first.size()), {"POST /api/agent/verify"}));
}

TEST_F(ServerOrderedRestart, WithTheFileGoneTheProcessStaysUpStoppedAndAServiceStopEndsItAtOnce) {
  auto p = StartConnected();
  ASSERT_TRUE(conn);
  ASSERT_EQ(::unlink(exe.c_str()), 0);
  conn->Push("agent:control", "restart", PhxJson::object());

  ASSERT_TRUE(p->WaitForOutput("[agent] Error restarting agent: no such file or directory\n", 60s))
      << p->out() << p->err();
  EXPECT_TRUE(p->Alive());
  // Everything was stopped before the replacement was tried: the agent left the server for good.
  EXPECT_TRUE(conn->WaitClosed(30s));
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(30s), 0) << p->out() << p->err();
  EXPECT_EQ(server.ConnectionCount(), 1);

  std::vector<std::string> lines = ParseProgramLog(p->out()).lines;
  ExpectInOrder(lines, {
                           "[main] Kestrovan Agent status change: Running -> Restarting",
                           "[agent] Error restarting agent: no such file or directory",
                           "[main] Stop Kestrovan Agent",
                           "[main] Kestrovan Agent " + Version() + " stopped",
                       });
  // Nothing was started again: the status stays Restarting until the end.
  EXPECT_THAT(lines, Not(::testing::Contains(::testing::HasSubstr("status change: Restarting ->"))));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[main] Kestrovan Agent " + Version() + " started"), 1);
}

}  // namespace
}  // namespace orvidel::rt
