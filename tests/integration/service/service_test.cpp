// The service actions against the real file system, each run inside a mount namespace of its own whose
// /etc (overlaid), definition directories, /run and /var/log are scratch, so the machine's service
// directories are never touched. Stub systemctl, initctl, rc-update, rc-service and service commands on
// PATH record how they were called.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "service/definitions.h"
#include "support/support.h"

// Declared for posix_spawn in Runner, which hands the probe the test's own environment.
extern char** environ;

using orvidel::testing::ReadFile;
using orvidel::testing::RunResult;
using orvidel::testing::TempDir;

namespace {

// Same values as the probe's description, so the files the probe installs can be compared with
// definitions rendered here from this one.
const orvidel::service::Description kAgent{"orvidel", "Kestrovan Agent", "Kestrovan Agent Service"};

// A program for the service definitions to run: it logs to both outputs and ends on SIGTERM.
const char* const kStubProgram = R"SH(#!/bin/sh
echo "stub up"
echo "stub stderr" >&2
trap 'echo "stub got TERM"; exit 0' TERM
while :; do sleep 1 & wait $!; done
)SH";

// Decided once per test process. If unshare cannot make a mount namespace (it needs root), every
// test that uses REQUIRE_NAMESPACES is skipped instead of failing.
bool CanUnshare() {
  static const bool ok = orvidel::testing::Run({"unshare", "-m", "true"}).status == 0;
  return ok;
}

// Wraps a string in single quotes for sh, turning each quote inside into '\'' (close, escaped
// quote, reopen); for example it's becomes 'it'\''s'.
std::string Q(const std::string& s) {
  return "'" + std::regex_replace(s, std::regex("'"), "'\\''") + "'";
}

// A scratch directory that holds the stub commands, the out/ files a script copies for inspection,
// the calls log and the two stub programs, with the way to run a script against them.
class Scratch {
 public:
  Scratch() {
    ::mkdir((dir_ / "stubs").c_str(), 0755);
    ::mkdir((dir_ / "out").c_str(), 0755);
    ::mkdir((dir_ / "bin dir").c_str(), 0755);
    // Each stub appends its name and arguments to the calls log and exits with STUB_EXIT_<name>,
    // or 0 when unset. The dash becomes an underscore because a shell variable name cannot hold
    // one, so rc-service reads STUB_EXIT_rc_service.
    for (std::string name : {"systemctl", "initctl", "rc-update", "rc-service", "service"}) {
      std::string var = "STUB_EXIT_" + std::regex_replace(name, std::regex("-"), "_");
      orvidel::testing::WriteFile(
          dir_ / "stubs/" + name,
          "#!/bin/sh\necho \"" + name + " $*\" >> " + Q(dir_ / "calls") + "\nexit ${" + var + ":-0}\n", 0755);
    }
    // Both paths get the same runnable stub, so either can be installed and started.
    orvidel::testing::WriteFile(exe(), kStubProgram, 0755);
    orvidel::testing::WriteFile(quoted_exe(), kStubProgram, 0755);
  }

  // An executable path with a blank, and one with a blank and a quote.
  std::string exe() const { return dir_ / "bin dir/orvidel"; }
  std::string quoted_exe() const { return dir_ / "bin dir/it's orvidel"; }
  // Returns a file the script copied into out/ before its namespace, and the mounts holding the
  // original, went away.
  std::string out(const std::string& name) const { return ReadFile(dir_ / "out/" + name); }
  // Empty when no stub ran, since the log is only created by the first append.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    if (!orvidel::testing::Exists(dir_ / "calls")) return lines;
    std::istringstream in(ReadFile(dir_ / "calls"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  enum class Pids {
    kShared,     // the machine's pid namespace
    kProbeInit,  // a new one whose process 1 is the probe, reaping orphans as an init system does
    kShellInit,  // a new one whose process 1 is the script's shell
  };

  // Runs the script in a fresh mount namespace, and in a pid namespace of its own if asked. The script sees
  // $T (this directory), $PROBE, $EXE and $QEXE, and P, which runs one service action of $PLATFORM with only
  // the stubs on PATH and prints its result.
  RunResult Run(const std::string& script, Pids pids = Pids::kShared) const {
    // set -e stops the script if any mount fails, before a service action could write to the
    // machine's directories. set +e afterwards lets each action's failure show as rc= instead of
    // ending the script. /etc is an overlay, so the real files stay readable while writes land in
    // the tmpfs upper layer, with an empty tmpfs if overlay is refused. Each definition directory
    // gets its own tmpfs, so no existing unit or script can be found there. /var/run is mounted
    // only when it is not a symlink.
    std::string setup = "set -e\nT=" + Q(dir_.path()) + "; PROBE=" + Q(SERVICE_PROBE) + "; EXE=" + Q(exe()) +
                        "; QEXE=" + Q(quoted_exe()) + R"SH(
export PROBE
mkdir -p "$T/ns"
mount -t tmpfs tmpfs "$T/ns"
mkdir "$T/ns/upper" "$T/ns/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$T/ns/upper,workdir=$T/ns/work" /etc 2>/dev/null ||
  mount -t tmpfs tmpfs /etc
for d in systemd/system init init.d rc0.d rc1.d rc2.d rc3.d rc4.d rc5.d rc6.d; do
  mkdir -p "/etc/$d"
  mount -t tmpfs tmpfs "/etc/$d"
done
mount -t tmpfs tmpfs /run
[ -L /var/run ] || mount -t tmpfs tmpfs /var/run
mount -t tmpfs tmpfs /var/log
set +e
P() { PATH="$T/stubs" "$PROBE" control "$PLATFORM" "$1" "${2:-$EXE}"; echo "rc=$?"; }
)SH";
    // Private propagation keeps every mount inside the namespace. --fork makes the forked child
    // process 1 of the new pid namespace, and --mount-proc gives it a /proc that shows that
    // namespace. With kProbeInit the probe is that process 1 and the shell runs as its child, so
    // orphans are reaped.
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private"};
    if (pids != Pids::kShared) argv.insert(argv.end(), {"--pid", "--fork", "--mount-proc"});
    if (pids == Pids::kProbeInit) argv.insert(argv.end(), {SERVICE_PROBE, "init"});
    argv.insert(argv.end(), {"sh", "-c", setup + script});
    orvidel::testing::RunOptions o;
    o.timeout = std::chrono::seconds(60);
    return orvidel::testing::Run(argv, o);
  }

 private:
  TempDir dir_;
};

// Meant as the first statement of a test, so the skip returns from the test body before a Scratch
// is made.
#define REQUIRE_NAMESPACES() \
  if (!CanUnshare()) GTEST_SKIP() << "cannot make a mount namespace here (needs root)"

// Drops empty lines, so blank output does not count toward a test's expected line count.
std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

}  // namespace

// Two installs and two uninstalls check that each fails the second time without undoing the first.
// The calls show one daemon-reload, after the first install only, and a disable from each
// uninstall, so the second uninstall still disables although the unit is already gone.
TEST(ServiceActions, SystemdInstallControlUninstall) {
  REQUIRE_NAMESPACES();
  Scratch s;
  auto r = s.Run(R"SH(
PLATFORM=linux-systemd
U=/etc/systemd/system/orvidel.service
umask 022
P install
cp "$U" "$T/out/unit"; stat -c %a "$U" > "$T/out/mode"
if command -v systemd-analyze > /dev/null; then
  systemd-analyze verify "$U" > "$T/out/verify" 2>&1; echo "verify=$?"
else
  echo "verify=missing"
fi
P install
P start; P stop; P restart
P uninstall
[ -e "$U" ]; echo "exists=$?"
P uninstall
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  // When systemd-analyze is present the unit must pass its check with status 0, and a mismatch
  // prints what it said. When it is absent the line is accepted and a note goes to stderr.
  std::string verify = r.out.find("verify=missing") != std::string::npos ? "verify=missing" : "verify=0";
  if (verify == "verify=missing") std::cerr << "systemd-analyze not installed: the unit was not verified\n";
  EXPECT_EQ(
      r.out,
      "rc=0\n" + verify +
          "\n"
          "Failed to install Kestrovan Agent: Init already exists: /etc/systemd/system/orvidel.service\n"
          "rc=1\nrc=0\nrc=0\nrc=0\nrc=0\nexists=1\n"
          "Failed to uninstall Kestrovan Agent: remove /etc/systemd/system/orvidel.service: no such "
          "file or directory\nrc=1\n")
      << (verify == "verify=0" ? s.out("verify") : "");
  EXPECT_EQ(s.out("unit"), orvidel::service::SystemdUnit(kAgent, s.exe()));
  EXPECT_EQ(s.out("mode"), "644\n");
  EXPECT_EQ(s.calls(), (std::vector<std::string>{
                           "systemctl enable orvidel.service",
                           "systemctl daemon-reload",
                           "systemctl start orvidel.service",
                           "systemctl stop orvidel.service",
                           "systemctl restart orvidel.service",
                           "systemctl disable orvidel.service",
                           "systemctl disable orvidel.service",
                       }));
}

// systemctl failing with 3 makes start, install and uninstall all report exit status 3. The unit
// written by install stays (kept=0), and the failed disable leaves it in place on uninstall. The
// last action runs with PATH set to a directory holding no commands, so no service command can be
// found.
TEST(ServiceActions, CommandFailuresAreReportedAndNothingIsUndone) {
  REQUIRE_NAMESPACES();
  Scratch s;
  auto r = s.Run(R"SH(
PLATFORM=linux-systemd
export STUB_EXIT_systemctl=3
P start
P install
[ -e /etc/systemd/system/orvidel.service ]; echo "kept=$?"
P uninstall
[ -e /etc/systemd/system/orvidel.service ]; echo "kept=$?"
PLATFORM=linux-openrc
export STUB_EXIT_rc_service=1
P restart
PLATFORM=unix-systemv
PATH="$T/ns" "$PROBE" control unix-systemv stop "$EXE"; echo "rc=$?"
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Failed to start Kestrovan Agent: exit status 3\nrc=1\n"
      "Failed to install Kestrovan Agent: exit status 3\nrc=1\nkept=0\n"
      "Failed to uninstall Kestrovan Agent: exit status 3\nrc=1\nkept=0\n"
      "Failed to restart Kestrovan Agent: exit status 1\nrc=1\n"
      "Failed to stop Kestrovan Agent: \"service\" failed: exec: \"service\": executable file not found in "
      "$PATH\nrc=1\n");
  // A restart whose stop failed does not go on to start.
  EXPECT_EQ(s.calls(),
            (std::vector<std::string>{"systemctl start orvidel.service", "systemctl enable orvidel.service",
                                      "systemctl disable orvidel.service", "rc-service orvidel stop"}));
}

TEST(ServiceActions, UpstartJob) {
  REQUIRE_NAMESPACES();
  Scratch s;
  // The job is compared with the rendered one only when no initctl is installed. initctl is called
  // for start and restart only, so install and uninstall touch just the file.
  auto r = s.Run(R"SH(
PLATFORM=linux-upstart
umask 022
P install
cp /etc/init/orvidel.conf "$T/out/job"; stat -c %a /etc/init/orvidel.conf > "$T/out/mode"
P install
P start; P restart
P uninstall
[ -e /etc/init/orvidel.conf ]; echo "exists=$?"
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "rc=0\nFailed to install Kestrovan Agent: Init already exists: /etc/init/orvidel.conf\nrc=1\n"
            "rc=0\nrc=0\nrc=0\nexists=1\n");
  EXPECT_EQ(s.out("mode"), "644\n");
  if (!orvidel::testing::Exists("/sbin/initctl")) {  // no upstart to ask: the version is unknown
    EXPECT_EQ(s.out("job"), orvidel::service::UpstartJob(kAgent, s.exe(), true));
  }
  EXPECT_EQ(s.calls(), (std::vector<std::string>{"initctl start orvidel", "initctl restart orvidel"}));
}

TEST(ServiceActions, OpenRCScript) {
  REQUIRE_NAMESPACES();
  Scratch s;
  // Install and uninstall register and drop the script with rc-update, and restart shows up as a
  // stop followed by a start.
  auto r = s.Run(R"SH(
PLATFORM=linux-openrc
umask 077
P install
cp /etc/init.d/orvidel "$T/out/script"; stat -c %a /etc/init.d/orvidel > "$T/out/mode"
sh -n /etc/init.d/orvidel; echo "syntax=$?"
P install
P start; P restart
P uninstall
[ -e /etc/init.d/orvidel ]; echo "exists=$?"
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "rc=0\nsyntax=0\nFailed to install Kestrovan Agent: Init already exists: /etc/init.d/orvidel\nrc=1\n"
      "rc=0\nrc=0\nrc=0\nexists=1\n");
  EXPECT_EQ(s.out("mode"), "755\n");  // exactly, whatever the file-creation mask
  EXPECT_EQ(s.out("script"), orvidel::service::OpenRCScript(kAgent, s.exe()));
  EXPECT_EQ(s.calls(), (std::vector<std::string>{"rc-update add orvidel", "rc-service orvidel start",
                                                 "rc-service orvidel stop", "rc-service orvidel start",
                                                 "rc-update delete orvidel"}));
}

TEST(ServiceActions, SysVScriptAndLinks) {
  REQUIRE_NAMESPACES();
  Scratch s;
  // The quoted path checks that the script is rendered with the blank and quote intact. Start
  // links S50 sit in runlevels 2 to 5 and kill links K02 in 0, 1 and 6, all pointing at the
  // script. After uninstall the script is gone, but [ -L ] still finds the link, since it tests
  // the link and not its target.
  auto r = s.Run(R"SH(
PLATFORM=unix-systemv
umask 077
P install "$QEXE"
cp /etc/init.d/orvidel "$T/out/script"; stat -c %a /etc/init.d/orvidel > "$T/out/mode"
for l in rc2.d/S50 rc3.d/S50 rc4.d/S50 rc5.d/S50 rc0.d/K02 rc1.d/K02 rc6.d/K02; do
  echo "$l -> $(readlink "/etc/${l}orvidel")"
done
P install "$QEXE"
P start; P stop; P restart
P uninstall
[ -e /etc/init.d/orvidel ]; echo "exists=$?"
[ -L /etc/rc2.d/S50orvidel ]; echo "link=$?"
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "rc=0\n"
            "rc2.d/S50 -> /etc/init.d/orvidel\nrc3.d/S50 -> /etc/init.d/orvidel\n"
            "rc4.d/S50 -> /etc/init.d/orvidel\nrc5.d/S50 -> /etc/init.d/orvidel\n"
            "rc0.d/K02 -> /etc/init.d/orvidel\nrc1.d/K02 -> /etc/init.d/orvidel\n"
            "rc6.d/K02 -> /etc/init.d/orvidel\n"
            "Failed to install Kestrovan Agent: Init already exists: /etc/init.d/orvidel\nrc=1\n"
            "rc=0\nrc=0\nrc=0\nrc=0\nexists=1\nlink=0\n");
  EXPECT_EQ(s.out("mode"), "755\n");
  EXPECT_EQ(s.out("script"), orvidel::service::SysVScript(kAgent, s.quoted_exe()));
  EXPECT_EQ(s.calls(), (std::vector<std::string>{"service orvidel start", "service orvidel stop",
                                                 "service orvidel stop", "service orvidel start"}));
}

// The installed SysV script, run for real on a program whose path has a blank and a quote.
TEST(ServiceActions, SysVScriptRunsTheProgram) {
  // The probe runs as process 1, so any process the script leaves orphaned is reaped. || exit 9
  // ends the run with status 9 if the install fails, which the status assertion then reports.
  REQUIRE_NAMESPACES();
  Scratch s;
  auto r = s.Run(R"SH(
"$PROBE" control unix-systemv install "$QEXE" || exit 9
S=/etc/init.d/orvidel
$S status; echo "rc=$?"
/etc/rc3.d/S50orvidel start; echo "rc=$?"
$S start; echo "rc=$?"
$S status; echo "rc=$?"
$S restart; echo "rc=$?"
$S stop; echo "rc=$?"
$S stop; echo "rc=$?"
$S status; echo "rc=$?"
[ -e /var/run/orvidel.pid ]; echo "pidfile=$?"
cp /var/log/orvidel.log "$T/out/log"; cp /var/log/orvidel.err "$T/out/err"
)SH",
                 Scratch::Pids::kProbeInit);
  ASSERT_EQ(r.status, 0) << r.err;
  // The dots after the name are matched as two or more, so the test does not fix how many the
  // script prints.
  const std::string stop = R"(Stopping orvidel\.\.\.*\nStopped\n)";
  // Traced order: status before any start prints Stopped with 1; the rc3 link starts it; a second
  // start says Already started with 0; restart is a full stop and start; a second stop says Not
  // running with 0; and the pid file is gone at the end.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Stopped\nrc=1\n"
                                                 "Starting orvidel\nrc=0\n"
                                                 "Already started\nrc=0\n"
                                                 "Running\nrc=0\n" +
                                                 stop + "Starting orvidel\nrc=0\n" + stop +
                                                 "rc=0\n"
                                                 "Not running\nrc=0\n"
                                                 "Stopped\nrc=1\n"
                                                 "pidfile=1\n")))
      << r.out;
  // Two runs, each logging its start and its TERM on stdout, with stderr kept in its own file.
  EXPECT_EQ(s.out("log"), "stub up\nstub got TERM\nstub up\nstub got TERM\n");
  EXPECT_EQ(s.out("err"), "stub stderr\nstub stderr\n");
}

// Started by process 1 of a pid namespace (as by an init system) the program is not interactive; in a
// container, or under a plain shell, it is.
TEST(ServiceDetection, RealParentsAndContainers) {
  // The shell is process 1 with a faked /proc/1/cgroup. The probe run directly by process 1 is not
  // interactive, and under a plain sh it is. Under a copy of sh named systemd it is not. Once
  // /run/systemd/system exists the platform becomes linux-systemd, and a cgroup line naming docker
  // makes it interactive again. Each detect is followed by true so the script's final status is 0.
  REQUIRE_NAMESPACES();
  Scratch s;
  auto r = s.Run(R"SH(
printf '0::/\n' > "$T/host"
printf '1:a:/\n2:b:/\n3:c:/\n4:d:/\n5:e:/\n6:cpu:/docker/0123abcd\n' > "$T/docker"
mount --bind "$T/host" /proc/1/cgroup
"$PROBE" detect; true
sh -c '"$PROBE" detect; true'
cp /bin/sh "$T/systemd"
"$T/systemd" -c '"$PROBE" detect; true'
mkdir -p /run/systemd/system
"$PROBE" detect; true
mount --bind "$T/docker" /proc/1/cgroup
"$PROBE" detect; true
)SH",
                 Scratch::Pids::kShellInit);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = NonEmptyLines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  std::vector<std::string> interactive;
  // 13 is the length of " interactive=", so each entry is what follows it.
  for (const auto& l : lines) interactive.push_back(l.substr(l.find(" interactive=") + 13));
  EXPECT_EQ(interactive, (std::vector<std::string>{"false", "true", "false", "false", "true"})) << r.out;
  // 22 is the length of "platform=linux-systemd". The first line comes before /run/systemd/system
  // exists on the scratch /run.
  EXPECT_NE(lines[0].substr(0, 22), "platform=linux-systemd");
  EXPECT_EQ(lines[3].substr(0, 22), "platform=linux-systemd");
}

namespace {

// The probe's runner, with its output read as it comes so that signals can be sent between the steps.
class Runner {
 public:
  // The read end is close-on-exec, so the probe does not inherit it, while the copy made onto its
  // stdout is not. Closing the write end here leaves the probe as its only writer, so reads see
  // end of file when it exits.
  explicit Runner(const std::vector<std::string>& args) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<char*> argv{const_cast<char*>(SERVICE_PROBE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, SERVICE_PROBE, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    fd_ = p[0];
  }
  // A probe not yet waited for is killed and reaped, so a failed assertion does not leave it
  // running.
  ~Runner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(fd_);
  }
  // Reads until the output holds the text (true) or ends or the generous limit passes (false).
  bool ReadUntil(const std::string& text) {
    // Each poll waits only for what is left of the 20 seconds. A poll failure, a timeout or the
    // pipe closing all give false, and the output read so far stays in out_ for the failure
    // message.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out_.find(text) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pf{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) != 1) return false;
      char buf[256];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // pid_ is cleared so the destructor does not signal a reaped process. A death by signal maps to
  // 128 plus its number, as in the probe's Init.
  int Wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  const std::string& out() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

}  // namespace

// Both signals start the same stop. The two further signals arrive during the 1.5 s sleep in Stop.
// The single begin/end pair and exit status 0 show they neither start a second stop nor cut this
// one short.
TEST(ServiceRunner, StopSignalReachesStopOnceAndLaterOnesChangeNothing) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Runner r({"run", "1500"});
    ASSERT_TRUE(r.ReadUntil("started Kestrovan Agent\n")) << r.out();
    r.Signal(sig);
    ASSERT_TRUE(r.ReadUntil("stop begin\n")) << r.out();
    r.Signal(SIGTERM);  // during a slow stop
    r.Signal(SIGINT);
    ASSERT_TRUE(r.ReadUntil("exit\n")) << r.out();
    EXPECT_EQ(r.Wait(), 0);
    EXPECT_EQ(r.out(), "started Kestrovan Agent\nstop begin\nstop end\nexit\n");
  }
}

// With Start refusing, Run returns its error at once: no started line, no wait for a signal, and
// exit status 1.
TEST(ServiceRunner, FailedStartIsReturnedWithoutWaiting) {
  Runner r({"run", "0", "fail-start"});
  ASSERT_TRUE(r.ReadUntil("start refused\n")) << r.out();
  EXPECT_EQ(r.Wait(), 1);
  EXPECT_EQ(r.out(), "run failed: start refused\n");
}
