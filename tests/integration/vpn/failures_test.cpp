// The VPN manager when a step cannot get what it needs (a descriptor, a thread) or throws: each is a
// failure of that start or stop, the loop runs on, and a restart after the process ended on its own keeps
// being tried until it works.
#include <errno.h>
#include <sys/wait.h>

#include <stdexcept>

#include "base/spawn.h"
#include "rig.h"
#include "support/descriptors.h"
#include "support/task_fault.h"

using namespace vpntest;
using orvidel::testing::DescriptorShortage;
using orvidel::testing::TaskStartsFail;
using orvidel::vpn::Status;

TEST(VPNManagerShortage, ARestartThatFindsNoDescriptorsIsTriedAgainUntilItWorks) {
  if (!orvidel::testing::InChildForShortage()) return;
  Rig rig({.speed = 50});
  SetText("OpenvpnExecutable", StubAt(rig, "bin"));
  rig.Run();
  rig.vpn->Start();
  pid_t pid = rig.WaitStarted();
  ASSERT_GT(pid, 0);
  std::size_t mark = rig.log.Size();
  DescriptorShortage shortage;
  shortage.Take();
  ASSERT_TRUE(KillPid(pid, SIGKILL));
  // Two starts fail for want of a descriptor (for the password file or the output pipe, whichever the
  // holes that the killed process left do not cover), each followed by the next step of the back-off.
  ASSERT_TRUE(Eventually([&] { return rig.log.Count("[vpn] VPN status: Starting -> Stopped") >= 2; }))
      << rig.log.Text();
  shortage.Restore();
  pid_t next = rig.WaitStarted(mark);
  ASSERT_GT(next, 0) << rig.log.Text();
  EXPECT_TRUE(rig.InOrder(
      {"[vpn] OpenVPN ended with error: signal: killed", "[vpn] Waiting 1 seconds before restarting OpenVPN",
       "[vpn] Restarting OpenVPN process", ": too many open files", "[vpn] VPN status: Starting -> Stopped",
       "[vpn] Waiting 2 seconds before restarting OpenVPN", "[vpn] Restarting OpenVPN process",
       ": too many open files", "[vpn] VPN status: Starting -> Stopped",
       "[vpn] Waiting 5 seconds before restarting OpenVPN", "[vpn] Restarting OpenVPN process",
       "[vpn] Started OpenVPN, pid is"},
      mark));
  EXPECT_EQ(rig.vpn->GetStatus(), Status::Started);
}

TEST(VPNManagerShortage, AStartAskedForFromOutsideThatFailsIsNotRepeated) {
  if (!orvidel::testing::InChildForShortage()) return;
  Rig rig({.speed = 50});
  SetText("OpenvpnExecutable", StubAt(rig, "bin"));
  rig.Run();
  {
    DescriptorShortage shortage;
    shortage.Take();
    rig.vpn->Start();
    ASSERT_GE(rig.log.WaitFor("[vpn] VPN status: Starting -> Stopped"), 0);
  }
  // The agent asks again at its next join; nothing here does.
  std::this_thread::sleep_for(200ms);
  rig.End();
  EXPECT_EQ(rig.log.Count("[vpn] Waiting "), 0u) << rig.log.Text();
  EXPECT_EQ(rig.log.Count("[vpn] Started OpenVPN"), 0u);
}

TEST(VPNManagerShortage, AProcessWhoseMonitorCannotStartIsStoppedAgain) {
  Rig rig;
  SetText("OpenvpnExecutable", StubAt(rig, "bin"));
  rig.Run();
  {
    TaskStartsFail fail("vpn monitor");
    rig.vpn->Start();
    ASSERT_GE(
        rig.log.WaitFor("[vpn] Error starting OpenVPN: cannot start task vpn monitor: resource temporarily "
                        "unavailable"),
        0)
        << rig.log.Text();
    ASSERT_GE(rig.log.WaitFor("[vpn] VPN status: Started -> Stopped"), 0);
  }
  pid_t pid = rig.WaitStarted();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(Alive(pid)) << "an unwatched process was left running";
  EXPECT_FALSE(rig.store->GetOpenVPNProcessPid().ok());
  EXPECT_FALSE(rig.state->GetVpnState().Running);
  // The next start works as ever.
  std::size_t mark = rig.log.Size();
  rig.vpn->Start();
  EXPECT_GT(rig.WaitStarted(mark), 0);
}

TEST(VPNManagerShortage, AProcessWhoseManagementTaskCannotStartRunsOnUnfollowed) {
  Rig rig;
  SetText("OpenvpnExecutable", StubAt(rig, "bin"));
  rig.Run();
  {
    TaskStartsFail fail("vpn management");
    rig.vpn->Start();
    ASSERT_GE(rig.log.WaitFor("[vpn] Giving up connecting to OpenVPN management interface"), 0)
        << rig.log.Text();
  }
  EXPECT_TRUE(rig.InOrder({"[vpn] VPN status: Starting -> Started",
                           "[vpn] Error connecting to OpenVPN management interface: cannot start task vpn "
                           "management: resource temporarily unavailable",
                           "[vpn] Giving up connecting to OpenVPN management interface"}));
  EXPECT_EQ(rig.vpn->GetStatus(), Status::Started);
  // A stop then falls back to SIGINT, as after a management task that gave up.
  std::size_t mark = rig.log.Size();
  rig.End();
  EXPECT_TRUE(rig.InOrder({"[vpn] Killing OpenVPN process", "[vpn] OpenVPN stopped successfully"}, mark));
}

TEST(VPNManagerLoop, AStartThatThrowsIsAFailedStartAndTheLoopRunsOn) {
  Rig rig({.adjust = [](orvidel::vpn::Options& o) {
    o.settings.WriteDataFile = [](const std::string&, std::string_view,
                                  int) -> orvidel::base::Result<std::string> {
      throw std::runtime_error("the disk is on fire");
    };
  }});
  SetText("OpenvpnExecutable", StubAt(rig, "bin"));
  rig.Run();
  rig.vpn->Start();
  rig.vpn->Restart();
  rig.End();  // returns: the loop took every signal
  EXPECT_TRUE(rig.InOrder(
      {"[vpn] VPN status: Stopped -> Starting", "[vpn] Error starting OpenVPN: the disk is on fire",
       "[vpn] VPN status: Starting -> Stopped", "[vpn] VPN status: Stopped -> Stopped",
       "[vpn] VPN status: Stopped -> Starting", "[vpn] Error starting OpenVPN: the disk is on fire",
       "[vpn] VPN status: Starting -> Stopped"}))
      << rig.log.Text();
  EXPECT_EQ(rig.vpn->GetStatus(), Status::Stopped);
}
