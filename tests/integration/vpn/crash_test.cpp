// The built program killed outright while its OpenVPN runs: the next run finds that process through the
// store and kills it before it starts its own.
#include <signal.h>

#include <algorithm>

#include "rig.h"
#include "support/netns.h"

using namespace vpntest;
using orvidel::testing::ReadFile;

namespace {

// The program's output, read as it grows.
struct Output {
  std::string path;
  long WaitFor(const std::string& text, std::size_t fromLine = 0, std::chrono::milliseconds timeout = 30s) {
    long at = -1;
    Eventually(
        [&] {
          at = Find(text, fromLine);
          return at >= 0;
        },
        timeout);
    return at;
  }
  long Find(const std::string& text, std::size_t fromLine = 0) {
    std::string all;
    try {
      all = ReadFile(path);
    } catch (...) {
      return -1;
    }
    std::size_t line = 0, start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      if (line >= fromLine && all.substr(start, end - start).find(text) != std::string::npos) {
        return static_cast<long>(line);
      }
      start = end + 1;
      ++line;
    }
    return -1;
  }
  std::size_t Lines() {
    try {
      std::string all = ReadFile(path);
      return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
    } catch (...) {
      return 0;
    }
  }
};

}  // namespace

TEST(ProgramCrash, NextRunKillsTheOpenVPNLeftBehind) {
  if (!orvidel::testing::Exists(orvidel::testing::ProgramPath())) GTEST_SKIP() << "the program is not built";
  if (orvidel::testing::ProgramEmulated()) {
    GTEST_SKIP() << "the program runs under an emulator, whose spawn returns before OpenVPN runs: the name "
                    "the program records for it may then be its own";
  }
  if (!orvidel::testing::InOwnNetworkNamespace()) return;  // the console's fixed port is then its own
  orvidel::testing::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_symlink(VPN_STUB, dir / "bin/openvpn");
  orvidel::testing::WriteFile(dir / "data/orvidel.ovpn", "sleep\n", 0600);  // kept from an earlier run
  std::vector<std::string> argv = {orvidel::testing::ProgramPath(),
                                   "--config-dir",
                                   dir / "conf",
                                   "--data-dir",
                                   dir / "data",
                                   "--log-dir",
                                   dir / "log",
                                   "--openvpn-executable",
                                   dir / "bin/openvpn"};
  Output out{dir / "out.log"};
  // However the test ends, no stand-in started by either run outlives it.
  struct Reaper {
    Output& out;
    ~Reaper() {
      std::string all;
      try {
        all = ReadFile(out.path);
      } catch (...) {
      }
      const std::string mark = "[vpn] Started OpenVPN, pid is ";
      for (std::size_t at = all.find(mark); at != std::string::npos; at = all.find(mark, at + 1)) {
        pid_t p = static_cast<pid_t>(std::stol(all.substr(at + mark.size())));
        // Only a process that still is one of ours: its id may have gone to someone else meanwhile.
        std::string args;
        try {
          args = ReadFile("/proc/" + std::to_string(p) + "/cmdline");
        } catch (...) {
        }
        if (p > 0 && args.find(out.path.substr(0, out.path.rfind('/'))) != std::string::npos)
          ::kill(p, SIGKILL);
      }
    }
  } reaper{out};
  pid_t openvpn = -1;
  {
    Process first(argv, out.path);
    // "Started" comes after the record has been written.
    ASSERT_GE(out.WaitFor("[vpn] VPN status: Starting -> Started"), 0) << ReadFile(out.path);
    std::string all = ReadFile(out.path);
    openvpn = static_cast<pid_t>(std::stol(all.substr(all.find("'openvpn' with PID ") + 19)));
    ASSERT_TRUE(KillPid(first.pid(), SIGKILL));
    ASSERT_TRUE(first.Ended());
  }
  ASSERT_GT(openvpn, 0);
  EXPECT_TRUE(Alive(openvpn)) << "nothing ties OpenVPN to the agent's life";

  std::size_t mark = out.Lines();
  Process second(argv, out.path);
  std::string pid = std::to_string(openvpn);
  EXPECT_GE(out.WaitFor("[vpn] Checking for existing OpenVPN process 'openvpn' with pid " + pid, mark), 0)
      << ReadFile(out.path);
  EXPECT_GE(out.WaitFor("[vpn] Found OpenVPN process 'openvpn' with pid " + pid, mark), 0);
  EXPECT_GE(out.WaitFor("[vpn] Killed OpenVPN process", mark), 0);
  long again = out.WaitFor("[vpn] Started OpenVPN, pid is ", mark);
  ASSERT_GE(again, 0);
  EXPECT_TRUE(Eventually([&] { return ::kill(openvpn, 0) != 0; }));

  // A service stop takes its own OpenVPN down with it.
  ASSERT_TRUE(KillPid(second.pid(), SIGTERM));
  EXPECT_TRUE(second.Ended(30s));
  EXPECT_EQ(second.status(), 0);
  EXPECT_GE(out.Find("[vpn] OpenVPN stopped successfully", mark), 0) << ReadFile(out.path);
}
