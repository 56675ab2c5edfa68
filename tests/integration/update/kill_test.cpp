// An installation killed at many points: whenever it ends, the program at bin/orvidel is the old one or
// the new one, whole, and starts; every other file is old or new too, and the next installation works.
//
// Each round installs, in a child process, the archive of the version that is not in place, and kills it
// with SIGKILL at one of the changes it makes under the installation directory (the n-th that inotify
// reports, n drawn at random up to a little more than a whole installation makes). ORVIDEL_INSTALL_KILLS
// sets the number of rounds (30 by default) and ORVIDEL_INSTALL_SEED the seed (1), so that a long run is
// one command (the test binary itself, since ctest stops a test after ten minutes):
//
//   ORVIDEL_INSTALL_KILLS=10000 ORVIDEL_INSTALL_SEED=7
//   build/debug/tests/integration/update/integration_update
//   --gtest_filter='KilledInstallation.*'

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "support/log_capture.h"
#include "support/support.h"
#include "update/install.h"
#include "update/start_check.h"

namespace orvidel::update {
namespace {

namespace t = orvidel::testing;
namespace fs = std::filesystem;

long FromEnvironment(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// A program of about 1 MiB that says its version only at its very end: a shell cut short says nothing.
const std::string& Program(const std::string& version) {
  static std::map<std::string, std::string> made;
  std::string& p = made[version];
  if (p.empty()) {
    p = "#!/bin/sh\n";
    for (int i = 0; p.size() < (1 << 20); ++i)
      p += "# line " + std::to_string(i) + " of version " + version + "\n";
    p += "echo 'Kestrovan Agent " + version + "'\n";
  }
  return p;
}

std::string Readme(const std::string& version, int i) {
  return std::string(static_cast<std::size_t>(3000 + i * 1000), static_cast<char>('a' + i)) + version;
}

class KilledInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::HaveCommand("tar")) GTEST_SKIP() << "no tar";
    for (const std::string v : {"1.0.0", "2.0.0"}) {
      const std::string stage = tmp / ("stage-" + v);
      fs::create_directories(stage + "/bin");
      fs::create_directories(stage + "/share");
      t::WriteFile(stage + "/bin/orvidel", Program(v), 0755);
      for (int i = 0; i < 4; ++i) t::WriteFile(stage + "/share/readme" + std::to_string(i), Readme(v, i));
      auto r = t::Run({"tar", "--format=gnu", "-czf", tmp / (v + ".tar.gz"), "-C", stage, "."});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    fs::create_directories(inst + "/bin");
    fs::create_directories(inst + "/share");
    t::WriteFile(inst + "/bin/orvidel", Program("1.0.0"), 0755);
    watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch_, 0);
    for (const char* d : {"", "/bin", "/share"})
      ASSERT_GE(::inotify_add_watch(watch_, (inst + d).c_str(),
                                    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_DELETE | IN_ATTRIB),
                0);
  }
  void TearDown() override {
    if (watch_ >= 0) ::close(watch_);
  }

  // The version whose program is at bin/orvidel, or "" when it is neither.
  std::string InPlace() const {
    const std::string p = t::ReadFile(inst + "/bin/orvidel");
    for (const std::string v : {"1.0.0", "2.0.0"})
      if (p == Program(v)) return v;
    return "";
  }

  // The changes inotify has reported and not yet been counted.
  int TakeEvents() {
    alignas(inotify_event) char buf[64 * 1024];
    int n = 0;
    for (;;) {
      ssize_t k = ::read(watch_, buf, sizeof buf);
      if (k <= 0) return n;
      for (char* p = buf; p < buf + k; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
        ++n;
    }
  }

  // Installs the archive in a child, killed once inotify has reported `killAt` changes (never for 0).
  // Gives the child's wait status and the changes seen.
  std::pair<int, int> InstallInChild(const std::string& archive, int killAt) {
    TakeEvents();
    int alive[2];
    EXPECT_EQ(::pipe2(alive, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(alive[0]);
      t::NullWriter quiet;
      base::Logger logger(quiet);
      InstallOutcome out = unpackAndInstallUpdate(archive, inst, logger);
      ::_exit(out.err ? 1 : 0);
    }
    ::close(alive[1]);
    int seen = 0;
    bool killed = false;
    // The child's end of the pipe closes when it ends; inotify speaks for every change it makes.
    for (;;) {
      pollfd fds[2] = {{watch_, POLLIN, 0}, {alive[0], POLLIN, 0}};
      if (::poll(fds, 2, 60000) <= 0) break;
      seen += TakeEvents();
      if (!killed && killAt > 0 && seen >= killAt) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      if (fds[1].revents != 0) break;
    }
    ::close(alive[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {status, seen + TakeEvents()};
  }

  t::TempDir tmp;
  const std::string inst = tmp / "inst";
  int watch_ = -1;
};

TEST_F(KilledInstallation, AlwaysLeavesAProgramThatStarts) {
  const long rounds = FromEnvironment("ORVIDEL_INSTALL_KILLS", 30);
  const long seed = FromEnvironment("ORVIDEL_INSTALL_SEED", 1);
  std::cout << "rounds " << rounds << ", seed " << seed << std::endl;
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));

  // A whole installation, to learn how many changes one makes.
  auto [status, changes] = InstallInChild(tmp / "2.0.0.tar.gz", 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(InPlace(), "2.0.0");
  ASSERT_GT(changes, 10);

  int killed = 0, whole = 0;
  for (long round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed));
    const std::string before = InPlace();
    const std::string next = before == "1.0.0" ? "2.0.0" : "1.0.0";
    const int killAt = 1 + static_cast<int>(rng() % static_cast<unsigned>(changes + changes / 10));
    auto [st, seen] = InstallInChild(tmp / (next + ".tar.gz"), killAt);
    (void)seen;
    if (WIFSIGNALED(st)) {
      ++killed;
    } else {
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the installation failed: " << st;
      ++whole;
      ASSERT_EQ(InPlace(), next);
    }
    const std::string now = InPlace();
    ASSERT_TRUE(now == before || now == next) << "bin/orvidel is neither version whole";
    ASSERT_EQ(t::FileMode(inst + "/bin/orvidel"), 0755);
    base::Error starts = CheckProgramStarts(inst + "/bin/orvidel");
    ASSERT_FALSE(starts) << starts.message();
    for (int i = 0; i < 4; ++i) {
      const std::string path = inst + "/share/readme" + std::to_string(i);
      if (!t::Exists(path)) continue;  // only the first whole installation brought it
      const std::string r = t::ReadFile(path);
      ASSERT_TRUE(r == Readme("1.0.0", i) || r == Readme("2.0.0", i))
          << path << " holds " << r.size() << " bytes";
    }
  }
  std::cout << killed << " installations killed, " << whole << " ended first" << std::endl;

  // After all that, an installation that runs to its end works, and leaves nothing waiting.
  const std::string last = InPlace() == "1.0.0" ? "2.0.0" : "1.0.0";
  t::LogCapture log;
  base::Logger logger(log);
  InstallOutcome out = unpackAndInstallUpdate(tmp / (last + ".tar.gz"), inst, logger);
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(InPlace(), last);
  for (const auto& e : fs::recursive_directory_iterator(inst))
    EXPECT_EQ(e.path().string().find(".update-new"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace orvidel::update
