// The VPN manager with a stand-in for OpenVPN: launch, argument list, back-off, stop, leftovers, emulator.
#include <sys/stat.h>

#include <regex>
#include <set>

#include "base/text.h"
#include "rig.h"
#include "vpn/proc.h"

using namespace vpntest;
using orvidel::testing::FileMode;
using orvidel::testing::ReadFile;
using orvidel::testing::WriteFile;
using orvidel::vpn::Status;

namespace {

// Returns the text after "<field>:\t" on the line of /proc/<pid>/status that starts with that
// field, up to the line's end, or "" when no such line exists. The search includes the newline
// before the field so that a field whose name ends another field's name cannot match. The offset
// of field.size() + 3 skips that newline, the colon and the tab. For example, with "SigBlk" the
// index moves 9 characters past the newline to the start of the value.
std::string StatusField(pid_t pid, const std::string& field) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) return "";
  at += field.size() + 3;
  return status.substr(at, status.find('\n', at) - at);
}

// The result of stat is not checked, and st starts zero-initialised.
ino_t Inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

}  // namespace

TEST(VPNManagerLaunch, ArgumentListForEachHostAndPort) {
  Rig rig;
  std::string stub = StubAt(rig, "bin");
  SetText("OpenvpnExecutable", stub);
  rig.Run();
  struct Case {
    std::string host;
    int64_t port;
  } cases[] = {{"", 0}, {"vpn.example.net", 0}, {"", 1194}, {"vpn.example.net", -5}};
  std::string pwPath = rig.data + "/management.pw";
  std::string lastPassword;
  // Zero marks the first pass, which has no earlier inode to compare against.
  ino_t pwInode = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    SetText("OpenvpnHost", c.host);
    SetInt("OpenvpnPort", c.port);
    // Every search in this pass starts at this index, so lines from earlier passes cannot satisfy
    // it.
    std::size_t mark = rig.log.Size();
    rig.vpn->Start();
    pid_t pid = rig.WaitStarted(mark);
    ASSERT_GT(pid, 0) << rig.log.Text();
    std::vector<std::string> args;
    if (!c.host.empty()) args.insert(args.end(), {"--remote", c.host});
    args.insert(args.end(),
                {"--config", rig.ovpn, "--status", rig.data + "/openvpn.status", "--status-version", "2",
                 "--management", "127.0.0.1", std::to_string(rig.managementPort), pwPath});
    if (c.port != 0) args.insert(args.end(), {"--rport", std::to_string(c.port)});
    // The fixed part has 10 entries: --config and its path, --status and its path,
    // --status-version 2, and --management with its address, port and password file. The last
    // case, with a host and port -5, gives 10 + 2 + 2 = 14.
    EXPECT_EQ(args.size(), 10u + (c.host.empty() ? 0 : 2) + (c.port ? 2 : 0));
    EXPECT_GE(rig.FindExact("[vpn] OpenVPN arguments: " + orvidel::base::FormatList(args), mark), 0);
    args.insert(args.begin(), stub);  // argument 0 is the setting's text
    // Reads what the kernel holds as the child's argv, so the check covers what was really
    // executed, not just what was logged.
    auto cmdline = orvidel::vpn::ProcessArguments(pid);
    ASSERT_TRUE(cmdline.ok());
    EXPECT_EQ(*cmdline, args);

    // A fresh password at every start, written over the same file.
    std::string password = ReadFile(pwPath);
    // The password must be exactly 32 letters or digits, and must differ from the one before.
    EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9]{32}"))) << password;
    EXPECT_NE(password, lastPassword);
    EXPECT_EQ(FileMode(pwPath), 0600);
    // The same inode across starts shows the file is rewritten in place rather than removed and
    // created anew.
    if (pwInode) {
      EXPECT_EQ(Inode(pwPath), pwInode);
    }
    pwInode = Inode(pwPath);
    lastPassword = password;
    EXPECT_EQ(FileMode(rig.data + "/openvpn.status"), 0600);

    // The record names the process; the tunnel record says it runs.
    EXPECT_EQ(rig.store->GetOpenVPNProcessPid().value_or(0), pid);
    EXPECT_EQ(rig.store->GetOpenVPNProcessName().value_or(""), "openvpn");
    EXPECT_TRUE(rig.state->GetVpnState().Running);
    EXPECT_TRUE(rig.vpn->IsStarted());

    // Nothing of the agent reaches the child: only 0 to 2, no blocked or ignored ordinary signal. (The
    // stand-in reads its configuration file first; it says when it has closed it.)
    ASSERT_GE(rig.log.WaitFor("[VPN] stub running", 30s, mark), 0);
    std::set<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      fds.insert(e.path().filename().string());
    }
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    // Sixteen zero hex digits mean no signal at all is blocked in the child.
    EXPECT_EQ(StatusField(pid, "SigBlk"), "0000000000000000");
    // SigIgn is a hex mask in which bit n-1 stands for signal n. The mask 0x7fffffff keeps signals
    // 1 to 31, so real-time signals are not checked.
    EXPECT_EQ(std::stoull(StatusField(pid, "SigIgn"), nullptr, 16) & 0x7fffffffull, 0u);

    // A start while started does nothing at all; the stop after it shows that the start was served.
    std::size_t beforeNoop = rig.log.Size();
    rig.vpn->Start();
    rig.vpn->Stop();
    ASSERT_GE(rig.log.WaitFor("[vpn] OpenVPN stopped successfully", 30s, mark), 0);
    // The match must be exact, because "[vpn] Stopping OpenVPN (<pid>) gracefully with SIGINT"
    // also contains this text.
    long stopping = rig.FindExact("[vpn] Stopping OpenVPN", beforeNoop);
    ASSERT_GE(stopping, 0);
    const std::vector<std::string> lines = rig.log.Lines();  // a copy: lines keep coming meanwhile
    for (long i = static_cast<long>(beforeNoop); i < stopping; ++i) {
      const std::string& l = lines.at(static_cast<std::size_t>(i));
      EXPECT_TRUE(l.find("Starting OpenVPN") == std::string::npos &&
                  l.find("VPN status") == std::string::npos && l.find("Checking") == std::string::npos)
          << l;
    }
    EXPECT_TRUE(rig.InOrder(
        {"[VPN] stub running",
         "[vpn] Error sending SIGTERM to OpenVPN: could not send SIGTERM "
         "to OpenVPN: not connected to management interface",
         "[vpn] Killing OpenVPN process",
         "[vpn] Stopping OpenVPN (" + std::to_string(pid) + ") gracefully with SIGINT",
         "[vpn] OpenVPN ended with error: signal: interrupt", "[vpn] Clearing OpenVPN process info",
         "[vpn] VPN status: Stopping -> Stopped", "[vpn] OpenVPN stopped successfully"},
        mark));
    // A clean stop removes both parts of the process record and clears Running.
    EXPECT_FALSE(rig.store->GetOpenVPNProcessPid().ok());
    EXPECT_FALSE(rig.store->GetOpenVPNProcessName().ok());
    EXPECT_FALSE(rig.state->GetVpnState().Running);
  }
}

// The executable path does not exist, so the launch fails after the status has already moved to
// Starting.
TEST(VPNManagerLaunch, FailedLaunch) {
  Rig rig;
  SetText("OpenvpnExecutable", "/nonexistent/openvpn");
  rig.Run();
  // A restart with nothing ever started stops nothing, then starts.
  rig.vpn->Restart();
  // Joining the loop first means every line of the Restart is in the log before the checks run.
  rig.End();
  EXPECT_TRUE(
      rig.InOrder({"[vpn] VPN status: Stopped -> Stopped",
                   "[vpn] Starting OpenVPN (/nonexistent/openvpn) with config: " + rig.ovpn,
                   "[vpn] VPN status: Stopped -> Starting",
                   "[vpn] Error starting OpenVPN: start /nonexistent/openvpn: no such file or directory",
                   "[vpn] VPN status: Starting -> Stopped",
                   // The stop finds no launched process.
                   "[vpn] VPN status: Stopped -> Stopped"}));
  // No process was ever launched, so there is nothing to signal.
  EXPECT_EQ(rig.log.Count("Stopping OpenVPN"), 0u);
  EXPECT_EQ(rig.vpn->GetStatus(), Status::Stopped);
  EXPECT_FALSE(rig.store->GetOpenVPNProcessPid().ok());
}

// A directory stands where the password file goes, so writing it fails. The start then ends before
// the argument list is built.
TEST(VPNManagerLaunch, PasswordFileNotWritten) {
  Rig rig;
  SetText("OpenvpnExecutable", StubAt(rig, "bin"));
  std::filesystem::create_directories(rig.data + "/management.pw");  // found, but cannot be written
  rig.Run();
  rig.vpn->Start();
  rig.End();
  // InOrder matches parts of lines, so the system's error text after "file: " is left unchecked.
  EXPECT_TRUE(
      rig.InOrder({"[vpn] VPN status: Stopped -> Starting",
                   "[vpn] Error creating management password file: could not create management password "
                   "file: ",
                   "[vpn] Error getting OpenVPN arguments: could not create management password file: ",
                   "[vpn] VPN status: Starting -> Stopped"}));
  // Neither a launch nor an argument list may be logged.
  EXPECT_EQ(rig.log.Count("[vpn] Started OpenVPN"), 0u);
  EXPECT_EQ(rig.log.Count("[vpn] OpenVPN arguments:"), 0u);
}

// The fast manager clock lets the restart waits of up to 10 seconds pass quickly.
TEST(VPNManagerBackoff, SeriesAndResetAfterTwoHours) {
  Rig rig({.speed = 50});
  SetText("OpenvpnExecutable", StubAt(rig, "bin"));
  rig.Run();
  rig.vpn->Start();
  pid_t pid = rig.WaitStarted();
  ASSERT_GT(pid, 0);
  // Kills the current process and expects a logged wait of expectSeconds. It then waits for a new
  // start with a different pid, and keeps that pid for the next call.
  auto crash = [&](int expectSeconds) {
    std::size_t mark = rig.log.Size();
    ASSERT_TRUE(KillPid(pid, SIGKILL));
    EXPECT_GE(rig.log.WaitFor("[vpn] OpenVPN ended with error: signal: killed", 30s, mark), 0);
    EXPECT_GE(rig.log.WaitFor("[vpn] Waiting ", 30s, mark), 0);
    EXPECT_GE(
        rig.FindExact("[vpn] Waiting " + std::to_string(expectSeconds) + " seconds before restarting OpenVPN",
                      mark),
        0)
        << rig.log.Text();
    pid_t next = rig.WaitStarted(mark);
    EXPECT_TRUE(rig.InOrder({"[vpn] VPN status: Started -> Stopped", "[vpn] Restarting OpenVPN process",
                             "[vpn] Started OpenVPN, pid is"},
                            mark));
    EXPECT_GT(next, 0);
    EXPECT_NE(next, pid);
    pid = next;
  };
  // The waits grow through 1, 2, 5 and 10 seconds on successive crashes.
  for (int s : {1, 2, 5, 10}) crash(s);
  // More than two hours after the last automatic restart the series starts again.
  rig.clock->Advance(std::chrono::seconds(7201));
  crash(1);
  crash(2);
}

TEST(VPNManagerStop, DuringTheBackoffWait) {
  Rig rig({.speed = 1});
  SetText("OpenvpnExecutable", StubAt(rig, "bin"));
  WriteFile(rig.ovpn, "exit 1\n");
  rig.Run();  // a kept configuration starts at once
  ASSERT_GE(rig.log.WaitFor("[vpn] Waiting 1 seconds before restarting OpenVPN"), 0);
  EXPECT_TRUE(rig.InOrder({"[vpn] Found VPN config, starting", "[VPN] stub exiting",
                           "[vpn] OpenVPN ended with error: exit status 1"}));
  // Only the first start has happened yet, so this is the pid of the process that already exited.
  pid_t pid = rig.WaitStarted();
  std::size_t mark = rig.log.Size();
  // The stop still tries management and then SIGINT, but finds the process already gone.
  rig.End();
  EXPECT_TRUE(
      rig.InOrder({"[vpn] Stopping OpenVPN", "[vpn] Sending SIGTERM to OpenVPN management interface",
                   "[vpn] Error sending SIGTERM to OpenVPN: could not send SIGTERM to OpenVPN: not connected "
                   "to management interface",
                   "[vpn] Killing OpenVPN process",
                   "[vpn] Stopping OpenVPN (" + std::to_string(pid) + ") gracefully with SIGINT",
                   "[vpn] Process is already stopped", "[vpn] VPN status: Stopping -> Stopped"},
                  mark));
  EXPECT_EQ(rig.vpn->GetStatus(), Status::Stopped);
  // The loop has ended: the monitor's restart is dropped.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rig.log.Count("[vpn] Started OpenVPN"), 1u);
  EXPECT_EQ(rig.log.Count("[vpn] Restarting OpenVPN process"), 0u);
}

TEST(VPNManagerStop, ProcessIgnoringSignalsIsKilledByTheNextStart) {
  Rig rig({.speed = 20});
  SetText("OpenvpnExecutable", StubAt(rig, "bin"));
  WriteFile(rig.ovpn, "ignore-signals\n");
  // Whatever happens, no process that ignores signals outlives the test.
  std::vector<pid_t> started;
  // Locals are destroyed in reverse order, so the Reaper runs before the Rig's own End, and it
  // runs even when an ASSERT returns early. It kills only pids whose argv[0] begins with this
  // rig's directory.
  struct Reaper {
    std::vector<pid_t>& pids;
    std::string dir;
    ~Reaper() {
      for (pid_t p : pids) {
        // Only while it still is ours: its id may have gone to someone else meanwhile.
        auto args = orvidel::vpn::ProcessArguments(p);
        if (p > 0 && args.ok() && !args->empty() && args->front().rfind(dir, 0) == 0) ::kill(p, SIGKILL);
      }
    }
  } reaper{started, rig.dir.path()};
  rig.Run();
  pid_t first = rig.WaitStarted();
  started.push_back(first);
  ASSERT_GT(first, 0);
  ASSERT_GE(rig.log.WaitFor("[VPN] stub running"), 0);
  rig.vpn->Stop();
  EXPECT_GE(rig.log.WaitFor("[vpn] Could not stop OpenVPN (" + std::to_string(first) + "), giving up"), 0);
  EXPECT_EQ(rig.log.Count("[vpn] OpenVPN stopped successfully"), 0u);
  EXPECT_EQ(rig.vpn->GetStatus(), Status::Stopping);
  EXPECT_TRUE(Alive(first));

  // The stored pid and name from the first process are still there. The next Start finds that
  // process, kills it, and then launches.
  std::size_t mark = rig.log.Size();
  rig.vpn->Start();
  pid_t second = rig.WaitStarted(mark);
  started.push_back(second);
  EXPECT_TRUE(
      rig.InOrder({"[vpn] Checking for existing OpenVPN process 'openvpn' with pid " + std::to_string(first),
                   "[vpn] Found OpenVPN process 'openvpn' with pid " + std::to_string(first),
                   "[vpn] Killed OpenVPN process", "[vpn] Started OpenVPN, pid is"},
                  mark));
  EXPECT_TRUE(Eventually([&] { return !Alive(first); }));
  EXPECT_TRUE(Eventually([&] { return rig.vpn->IsStarted(); }));
  // The second process also ignores signals, so it is killed here rather than left to End's stop.
  KillPid(second, SIGKILL);
  rig.End();
}

// Seeded records against live and missing processes; the start has no executable, so it does nothing
// but the leftover check.
TEST(VPNManagerLeftover, OnlyThisAgentsOpenVPNIsKilled) {
  // kGone means the seeded process ended before the start. kKilled means the start must kill it
  // with SIGKILL. kAlive means it must survive the start.
  enum After { kGone, kKilled, kAlive };
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(Rig&)> argv;  // the process to seed; empty: none
    bool storePid, storeName;
    std::vector<std::string> lines;  // "%d" stands for the pid
    After after;
  } cases[] = {
      {"ours",
       [](Rig& r) {
         return std::vector<std::string>{StubAt(r, "old"), "--config", r.ovpn};
       },
       true,
       true,
       {"[vpn] Checking for existing OpenVPN process 'openvpn' with pid %d",
        "[vpn] Found OpenVPN process 'openvpn' with pid %d", "[vpn] Killed OpenVPN process"},
       kKilled},
      {"an OpenVPN with another configuration",
       [](Rig& r) {
         // The name and stored pid match, but the configuration path is another one, and the
         // process must survive.
         return std::vector<std::string>{StubAt(r, "other"), "--config", "/etc/openvpn/client/office.conf"};
       },
       true,
       true,
       {"[vpn] Checking for existing OpenVPN process 'openvpn' with pid %d"},
       kAlive},
      {"another program under the stored pid",
       [](Rig&) {
         // A different program sits under the stored pid while the stored name is "openvpn".
         return std::vector<std::string>{"sleep", "600"};
       },
       true,
       true,
       {"[vpn] Checking for existing OpenVPN process 'openvpn' with pid %d"},
       kAlive},
      {"no such process",
       [](Rig&) { return std::vector<std::string>{"true"}; },
       true,
       true,
       {"[vpn] Checking for existing OpenVPN process 'openvpn' with pid %d",
        "[vpn] Could not find OpenVPN process with PID %d"},
       kGone},
      {"no record", nullptr, false, false, {}, kGone},
      {"pid without name",
       [](Rig& r) {
         // Only a pid is stored. The case expects no check line at all and the process left
         // running.
         return std::vector<std::string>{StubAt(r, "old"), "--config", r.ovpn};
       },
       true,
       false,
       {},
       kAlive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // An empty executable makes Start stop right after the leftover check.
    SetText("OpenvpnExecutable", "");
    std::unique_ptr<Process> p;
    pid_t pid = 0;
    if (c.argv) {
      std::vector<std::string> argv = c.argv(rig);
      p = std::make_unique<Process>(argv);
      pid = p->pid();
      // Ended also reaps the process, so no process with that pid remains for the check to find.
      if (c.after == kGone) {
        ASSERT_TRUE(p->Ended());
      } else {
        // The process carries its own name and arguments only once it has made its exec.
        ASSERT_TRUE(Eventually([&] {
          // Until the exec, the child still shows the test binary's arguments, and a check made
          // then would not match.
          auto a = orvidel::vpn::ProcessArguments(pid);
          return a.ok() && *a == argv;
        }));
      }
    }
    if (c.storePid) {
      ASSERT_TRUE(rig.store->SetOpenVPNProcessPid(pid).ok());
    }
    if (c.storeName) {
      ASSERT_TRUE(rig.store->SetOpenVPNProcessName("openvpn").ok());
    }
    rig.Run();
    rig.vpn->Start();
    ASSERT_GE(rig.log.WaitFor("[vpn] OpenVPN executable not found, cannot start VPN Manager"), 0);
    std::vector<std::string> want;
    for (std::string l : c.lines) {
      // Only the first "%d" is replaced; each expected line has at most one.
      if (std::size_t at = l.find("%d"); at != std::string::npos) l.replace(at, 2, std::to_string(pid));
      want.push_back(l);
    }
    want.push_back("[vpn] OpenVPN executable not found, cannot start VPN Manager");
    std::vector<std::string> got;
    for (const auto& l : rig.log.Lines()) {
      if (l.rfind("[vpn] ", 0) == 0) got.push_back(l);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(rig.vpn->GetStatus(), Status::Stopped);
    if (c.after == kKilled) {
      ASSERT_TRUE(p->Ended());
      // The start must have ended the process with SIGKILL and not by any other means.
      EXPECT_TRUE(WIFSIGNALED(p->status()) && WTERMSIG(p->status()) == SIGKILL);
    } else if (c.after == kAlive) {
      EXPECT_TRUE(Alive(pid));
    }
    // The record is left for the next successful start to overwrite.
    EXPECT_EQ(rig.store->GetOpenVPNProcessPid().ok(), c.storePid);
  }
}

// A lowercase "fake" in the executable's path selects the emulator in place of a management
// connection. The second block shows that "Fake" does not.
TEST(VPNManagerEmulator, SelectedByFakeInThePath) {
  {
    Rig rig;
    SetText("OpenvpnExecutable", StubAt(rig, "opt/fake"));
    rig.Run();
    rig.vpn->Start();
    ASSERT_GE(rig.log.WaitFor("[vpn] Starting fake management interface emulator"), 0);
    auto v = rig.state->GetVpnState();
    // BytesIn rising above 0 and then BytesOut changing show that the emulator keeps sending
    // updates.
    ASSERT_TRUE(Eventually([&] { return rig.state->GetVpnState().BytesIn > 0; })) << rig.log.Text();
    int64_t first = rig.state->GetVpnState().BytesOut;
    ASSERT_TRUE(Eventually([&] { return rig.state->GetVpnState().BytesOut != first; }));
    v = rig.state->GetVpnState();
    EXPECT_TRUE(v.Running);
    EXPECT_TRUE(v.Connected);
    EXPECT_EQ(v.State, "CONNECTED");
    // These are the values the emulator reports for the tunnel.
    EXPECT_EQ(v.AdapterIp, "5.5.0.2");
    EXPECT_EQ(v.RemoteIp, "123.123.123.123");
    EXPECT_EQ(v.RemotePort, 7473);
    EXPECT_GT(v.BytesOut, first);
    rig.End();
    EXPECT_GE(rig.log.Find("gracefully with SIGINT"), 0);
    EXPECT_GE(rig.log.Find("[vpn] OpenVPN stopped successfully"), 0);
    // While the emulator runs, no connection to the management port is attempted.
    EXPECT_EQ(rig.log.Count("Connecting to OpenVPN management interface"), 0u);
    // Only Running follows the process; the rest stays for the console.
    EXPECT_FALSE(rig.state->GetVpnState().Running);
    EXPECT_TRUE(rig.state->GetVpnState().Connected);
  }
  {
    // With "Fake", the manager tries the real management port, which refuses every connection, so
    // Connected stays false.
    Rig rig;
    SetText("OpenvpnExecutable", StubAt(rig, "opt/Fake"));
    rig.Run();
    rig.vpn->Start();
    ASSERT_GE(rig.log.WaitFor("[vpn] Connecting to OpenVPN management interface"), 0);
    rig.End();
    EXPECT_EQ(rig.log.Count("emulator"), 0u);
    EXPECT_FALSE(rig.state->GetVpnState().Connected);
  }
}
