#include "vpn/child.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/spawn.h"
#include "support/support.h"

using namespace orvidel::vpn;
using orvidel::testing::ReadFile;
using orvidel::testing::TempDir;
using orvidel::testing::WriteFile;

namespace {

// Everything the child wrote, in the order of its chunks.
struct Output {
  std::mutex mu;
  std::string text;
  Child::OutputFn fn() {
    return [this](std::string_view chunk) {
      std::lock_guard lk(mu);
      text.append(chunk);
    };
  }
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
};

std::string StatusField(pid_t pid, const std::string& field) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return "";
  at += field.size() + 2;
  std::size_t end = status.find('\n', at);
  std::string value = status.substr(at, end - at);
  value.erase(0, value.find_first_not_of(" \t"));
  return value;
}

// Waits until the process runs the named program (after its exec), at most a few seconds. The kernel
// names the process before it sets up the new argument list, so wait for both.
bool WaitForComm(pid_t pid, const std::string& comm) {
  for (int i = 0; i < 500; ++i) {
    std::string c, args;
    try {
      c = ReadFile("/proc/" + std::to_string(pid) + "/comm");
      args = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    } catch (...) {
    }
    if (c == comm + "\n" && !args.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits until the process sits in its sleep, at most ten seconds. Once the kernel names the process after
// its exec, the program's loader and its start-up still open files (its libraries, the locale's data), each
// for a moment on the lowest free descriptor; only in the sleep is the set of descriptors the one it keeps.
bool WaitInSleep(pid_t pid) {
  const std::set<long> sleeps = {
#ifdef SYS_nanosleep
      SYS_nanosleep,
#endif
#ifdef SYS_clock_nanosleep
      SYS_clock_nanosleep,
#endif
#ifdef SYS_clock_nanosleep_time64
      SYS_clock_nanosleep_time64,
#endif
  };
  return orvidel::testing::Eventually(
      [&] {
        std::string call;
        try {
          call = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
        } catch (...) {
          return false;
        }
        // The number of the system call the process is blocked in, then its arguments.
        char* end = nullptr;
        const long nr = std::strtol(call.c_str(), &end, 10);
        return end != call.c_str() && sleeps.count(nr) > 0;
      },
      std::chrono::seconds(10));
}

std::string Link(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

}  // namespace

// The agent blocks SIGINT and SIGTERM and may ignore signals or hold descriptors without close-on-exec;
// none of that may reach OpenVPN.
TEST(Child, StartsClean) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {
  }, oldUsr2{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ign, &oldUsr2);
  int leaked = ::open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC

  Output out;
  auto child = std::make_shared<Child>("/bin/sh", std::vector<std::string>{"-c", "exec sleep 600"}, out.fn());
  orvidel::base::Error err = child->Start();

  ::close(leaked);
  sigaction(SIGUSR2, &oldUsr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_TRUE(err.ok()) << err.message();
  pid_t pid = child->Pid();
  ASSERT_TRUE(WaitForComm(pid, "sleep"));
  ASSERT_TRUE(WaitInSleep(pid)) << ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  std::set<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(e.path().filename().string());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  std::string fd = "/proc/" + std::to_string(pid) + "/fd/";
  EXPECT_EQ(Link(fd + "0"), "/dev/null");
  EXPECT_EQ(Link(fd + "1").rfind("pipe:", 0), 0u);
  EXPECT_EQ(Link(fd + "1"), Link(fd + "2"));
  EXPECT_EQ(StatusField(pid, "SigBlk"), "0000000000000000");
  // Bits 32 and 33 are the C library's own signals, which its process start sets to ignored and every
  // program's start-up takes over again; the ordinary signals must all be at their defaults.
  std::string ignored = StatusField(pid, "SigIgn");
  ASSERT_EQ(ignored.size(), 16u);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffull, 0u) << ignored;

  // SIGINT, blocked in the agent, ends the child.
  EXPECT_TRUE(child->Signal(SIGINT).err.ok());
  EXPECT_EQ(child->Wait().message(), "signal: interrupt");
  EXPECT_TRUE(child->Finished());
}

TEST(Child, OutputAndHowItEnded) {
  struct Case {
    const char* script;
    const char* output;
    const char* err;  // nullptr: exit status 0
  } cases[] = {
      {"printf 'a\\nb'", "a\nb", nullptr},
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n", nullptr},
      {"cat; echo done", "done\n", nullptr},  // standard input is empty
      {"exit 3", "", "exit status 3"},
      {"kill -9 $$", "", "signal: killed"},
      {"kill -TERM $$", "", "signal: terminated"},
      // The wait ends only once everything written to the pipe has been copied out.
      {"(sleep 0.3; echo late) & exit 0", "late\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Output out;
    Child child("/bin/sh", {"-c", c.script}, out.fn());
    ASSERT_TRUE(child.Start().ok());
    orvidel::base::Error err = child.Wait();
    if (c.err) {
      EXPECT_EQ(err.message(), c.err);
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
    }
    EXPECT_EQ(out.get(), c.output);
  }
}

TEST(Child, SignalAfterTheEndFindsItFinished) {
  Child child("/bin/sh", {"-c", "exit 0"}, nullptr);
  EXPECT_TRUE(child.Signal(SIGINT).err) << "not started yet";
  ASSERT_TRUE(child.Start().ok());
  EXPECT_TRUE(child.Wait().ok());
  Child::SignalResult r = child.Signal(SIGINT);
  EXPECT_TRUE(r.finished);
  EXPECT_TRUE(r.err.ok());
}

TEST(Child, LaunchFailures) {
  TempDir dir;
  WriteFile(dir / "plain", "#!/bin/sh\n", 0644);
  struct Case {
    std::string program;
    std::string err;
  } cases[] = {
      {"/nonexistent/openvpn", "start /nonexistent/openvpn: no such file or directory"},
      {dir / "plain", "start " + (dir / "plain") + ": permission denied"},
      {"orvidel-no-such-program", "exec: \"orvidel-no-such-program\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    Child child(c.program, {}, nullptr);
    EXPECT_EQ(child.Start().message(), c.err);
    EXPECT_FALSE(child.Started());
  }
}

TEST(Child, NameWithoutSlashIsLookedUpInPath) {
  TempDir early, late;
  WriteFile(early / "orvidel-sleep", "not executable", 0644);  // skipped: no execute bit
  std::filesystem::create_symlink("/bin/sleep", late / "orvidel-sleep");
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", (early.path() + ":" + late.path() + ":" + saved).c_str(), 1);
  Output out;
  Child child("orvidel-sleep", {"600"}, out.fn());
  orvidel::base::Error err = child.Start();
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(WaitForComm(child.Pid(), "orvidel-sleep")) << out.get();
  // Argument 0 is the name as given, not the path found.
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(child.Pid()) + "/cmdline"), std::string("orvidel-sleep\0"
                                                                                       "600\0",
                                                                                       18))
      << out.get();
  child.Signal(SIGKILL);
  EXPECT_EQ(child.Wait().message(), "signal: killed");
}

TEST(Child, ALaunchWhoseOutputCopierGetsNoThreadFailsAndLeavesNoProcess) {
  orvidel::base::SetTaskStartFaultForTesting(
      [](std::string_view name) { return name == "child output" ? EAGAIN : 0; });
  Output out;
  Child c("/bin/sh", {"-c", "echo hello; sleep 60"}, out.fn());
  orvidel::base::Error err = c.Start();
  orvidel::base::SetTaskStartFaultForTesting(nullptr);
  EXPECT_EQ(err.message(), "start /bin/sh: cannot start task child output: resource temporarily unavailable");
  EXPECT_FALSE(c.Started());
  // The process that got as far as running was killed and reaped: this test process has no child left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The same child can be launched once there is a thread again.
  ASSERT_FALSE(c.Start());
  EXPECT_TRUE(c.Started());
  c.Signal(SIGKILL);
  EXPECT_EQ(c.Wait().message(), "signal: killed");
}
