// The built agent started as a service manager starts it: its parent is process 1 (a shell that is process
// 1 of a pid namespace of its own), in a mount namespace where /dev/log is a socket this test reads, /run is
// scratch (so the init system found is the one the test sets up) and /proc/1/cgroup names no container.
// Nothing of the machine's /etc, /var, /run or /dev is touched.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "rt.h"
#include "support/support.h"

namespace orvidel::rt {
namespace {

using orvidel::testing::ProgramArch;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Q(const std::string& s) {
  return "'" + std::regex_replace(s, std::regex("'"), "'\\''") + "'";
}

// The system log daemon's side of /dev/log: every datagram, in arrival order. It reads all the time, so a
// chatty sender never fills the socket's small queue and blocks.
class SyslogReceiver {
 public:
  explicit SyslogReceiver(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot bind " << path;
    reader_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) continue;
        std::lock_guard g(mu_);
        records_.emplace_back(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~SyslogReceiver() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  std::vector<std::string> Records() {
    std::lock_guard g(mu_);
    return records_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> records_;
  std::thread reader_;
};

bool CanMakeNamespaces() {
  static const bool ok =
      orvidel::testing::Run({"unshare", "-m", "--pid", "--fork", "--mount-proc", "true"}).status == 0;
  return ok;
}

class ServiceMode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvidel::testing::Exists(orvidel::testing::ProgramPath()))
      GTEST_SKIP() << "the program is not built";
    if (::geteuid() != 0 || !CanMakeNamespaces()) GTEST_SKIP() << "needs root and mount and pid namespaces";
    for (const char* d : {"bin", "log", "dev"}) ::mkdir((tmp / d).c_str(), 0755);
    for (const char* n : {"null", "zero", "urandom", "random"})
      orvidel::testing::WriteFile(tmp / ("dev/" + std::string(n)), "");
    port = FreeLoopbackPort();
  }

  struct Result {
    std::string script;  // the shell's own output: "rc=<the agent's exit status>", or why it gave up
    std::string out, err;
    std::vector<std::string> records;  // "<priority>message", after checking each record's form
    std::string pid;                   // the agent's process id in its namespace, from the start-up line
  };

  // Starts the agent under the stand-in init, waits until the file watch holds the Running status change,
  // then stops it with SIGTERM. prepare runs first, inside the namespaces.
  Result RunUnderInit(const std::string& prepare, const std::string& watch) {
    std::vector<std::string> args = {"--config-dir",       tmp / "conf", "--data-dir",
                                     tmp / "data",         "--log-dir",  log_dir,
                                     "--program-dir",      tmp / "bin",  "--listen-port",
                                     std::to_string(port), "-s",         "/proc/none-here/orvidel.db"};
    std::string agent = Q(orvidel::testing::ProgramPath());
    for (const auto& a : args) agent += " " + Q(a);
    std::string script = "set -e\nT=" + Q(tmp.path()) + "\nWATCH=" + Q(watch) + R"SH(
mount -t tmpfs tmpfs /run
for n in null zero urandom random; do mount --bind "/dev/$n" "$T/dev/$n"; done
mount --rbind "$T/dev" /dev
printf '0::/\n' > "$T/cgroup"
mount --bind "$T/cgroup" /proc/1/cgroup
)SH" + prepare + R"SH(
set +e
umask 002
)SH" + agent + R"SH( > "$T/stdout" 2> "$T/stderr" &
P=$!
deadline=$(($(date +%s) + 45))
until grep -q 'status change: Starting -> Running' "$WATCH" 2> /dev/null; do
  kill -0 $P 2> /dev/null || break
  if [ "$(date +%s)" -ge $deadline ]; then echo "never running"; break; fi
  sleep 0.05
done
kill -TERM $P
wait $P
echo "rc=$?"
)SH";
    SyslogReceiver syslog(tmp / "dev/log");
    orvidel::testing::RunOptions o;
    o.env =
        std::map<std::string, std::string>{{"HOME", tmp / "home"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    o.timeout = std::chrono::seconds(90);
    auto r = orvidel::testing::Run(
        {"unshare", "-m", "--propagation", "private", "--pid", "--fork", "--mount-proc", "sh", "-c", script},
        o);
    EXPECT_FALSE(r.timed_out);
    Result res;
    res.script = r.out + r.err;
    res.out = orvidel::testing::Exists(tmp / "stdout") ? orvidel::testing::ReadFile(tmp / "stdout") : "";
    res.err = orvidel::testing::Exists(tmp / "stderr") ? orvidel::testing::ReadFile(tmp / "stderr") : "";
    // The traditional local form: priority, time stamp, tag with the process id, the message.
    static const std::regex form(
        R"(^<([0-9]+)>[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} orvidel\[([0-9]+)\]: ([^\n]*)\n$)");
    std::set<std::string> pids;
    for (const std::string& rec : syslog.Records()) {
      std::smatch m;
      if (!std::regex_match(rec, m, form)) {
        ADD_FAILURE() << "not a system-log record: " << ::testing::PrintToString(rec);
        continue;
      }
      pids.insert(m[2]);
      res.records.push_back("<" + m[1].str() + ">" + m[3].str());
    }
    EXPECT_LE(pids.size(), 1u) << "records from more than one process";
    if (!pids.empty()) res.pid = *pids.begin();
    return res;
  }

  // What reaches the system log before the start, whatever the parts of the program add later.
  std::vector<std::string> StartRecords(const std::string& pid, const std::string& platform) const {
    return {"<4>" + kStoreWarning,
            "<3>ServerUrl not set",
            "<6>Writing logs to " + log_file,
            "<6>Starting Service PID:" + pid + " OS:linux ARCH:" + ProgramArch() + " PLATFORM:" + platform +
                " EUID:0",
            "<6>Connecting to server at ",
            "<6>Starting web server on 127.0.0.1:" + std::to_string(port)};
  }

  std::vector<std::string> LifecycleLines(const std::string& pid, const std::string& platform) const {
    return {"[main] Kestrovan Agent " + Version() + " started",
            "[main] Starting Service PID:" + pid + " OS:linux ARCH:" + ProgramArch() +
                " PLATFORM:" + platform + " EUID:0",
            "[main] Start Kestrovan Agent",
            "[main] Configuration:",
            "[store] Opened store DB<\"" + tmp / "data/orvidel.db" + "\">",
            "[main] Kestrovan Agent status change: Starting -> Running",
            "[main] Stop Kestrovan Agent",
            "[main] Kestrovan Agent " + Version() + " stopped"};
  }

  // What is written before the log file is chosen goes to standard output (and the system log) only.
  std::vector<std::string> EarlyLines() const {
    return {"[main] WARNING:" + kStoreWarning, "[main] ERROR:ServerUrl not set"};
  }

  const std::string kStoreWarning =
      "Could not find or create StoreFile (Command Line): mkdir /proc/none-here: no such file or directory; "
      "using default";
  orvidel::testing::TempDir tmp;
  const std::string log_dir = tmp / "log";
  const std::string log_file = tmp / "log/orvidel.log";
  int port = 0;
};

// The machine's own init system files would change which platform is found; only /run is scratch here.
bool OnlySysVCanBeFound() {
  return !orvidel::testing::Exists("/sbin/upstart-udev-bridge") &&
         !orvidel::testing::Exists("/sbin/initctl") && !orvidel::testing::Exists("/etc/inittab") &&
         !orvidel::testing::HaveCommand("openrc-init");
}

TEST_F(ServiceMode, FirstStartMovesTheFreshLogAsideAndLogsToTheNewFile) {
  if (!OnlySysVCanBeFound()) GTEST_SKIP() << "this machine has files of another init system";
  Result r = RunUnderInit("", log_file);
  ASSERT_EQ(r.script, "rc=0\n") << r.out << r.err;
  const std::string platform = "unix-systemv";

  EXPECT_EQ(ParseProgramLog(r.out).lines, EarlyLines()) << r.out;
  // The service logger goes to the system log only; standard error has the debug lines alone.
  EXPECT_THAT(r.err, Not(::testing::ContainsRegex("(^|\n)[IWE]: ")));
  ExpectInOrder(r.records, StartRecords(r.pid, platform));

  ProgramLog log = ParseProgramLog(orvidel::testing::ReadFile(log_file));
  ExpectInOrder(log.lines, LifecycleLines(r.pid, platform));
  EXPECT_EQ(log.table_rows.size(), 18u);
  for (const std::string& early : EarlyLines()) EXPECT_THAT(log.lines, Not(::testing::Contains(early)));

  // The settings start-up had just made the log file, empty and without the world's write bit; it is kept
  // as ".1" like any other, and the new file gets 0666 less the file-creation mask.
  EXPECT_EQ(orvidel::testing::ReadFile(log_file + ".1"), "");
  EXPECT_EQ(orvidel::testing::FileMode(log_file + ".1"), 0644);
  EXPECT_EQ(orvidel::testing::FileMode(log_file), 0664);
}

TEST_F(ServiceMode, UnderSystemdThePreviousLogReplacesTheOlderDotOne) {
  orvidel::testing::WriteFile(log_file, "previous run\n", 0600);
  orvidel::testing::WriteFile(log_file + ".1", "older run\n", 0600);
  Result r = RunUnderInit("mkdir -p /run/systemd/system\n", log_file);
  ASSERT_EQ(r.script, "rc=0\n") << r.out << r.err;

  EXPECT_EQ(orvidel::testing::ReadFile(log_file + ".1"), "previous run\n");
  std::string log = orvidel::testing::ReadFile(log_file);
  EXPECT_THAT(
      log, ::testing::StartsWith(log.substr(0, 20) + "[main] Kestrovan Agent " + Version() + " started\n"));
  ExpectInOrder(ParseProgramLog(log).lines, LifecycleLines(r.pid, "linux-systemd"));
  EXPECT_EQ(orvidel::testing::FileMode(log_file), 0664);
  ExpectInOrder(r.records, StartRecords(r.pid, "linux-systemd"));
  EXPECT_EQ(ParseProgramLog(r.out).lines, EarlyLines());
}

TEST_F(ServiceMode, ALogFileThatCannotBeOpenedLeavesTheProgramLogOnStandardOutput) {
  orvidel::testing::WriteFile(log_file, "previous run\n", 0600);
  Result r = RunUnderInit(
      "mkdir -p /run/systemd/system\nmount --bind \"$T/log\" \"$T/log\"\nmount -o remount,bind,ro "
      "\"$T/log\"\n",
      tmp / "stdout");
  ASSERT_EQ(r.script, "rc=0\n") << r.out << r.err;

  std::vector<std::string> records = StartRecords(r.pid, "linux-systemd");
  records[2] = "<3>Could not open log file: " + log_file;
  ExpectInOrder(r.records, records);
  EXPECT_THAT(r.records, Not(::testing::Contains(::testing::StartsWith("<6>Writing logs to"))));
  std::vector<std::string> lines = EarlyLines();
  for (const auto& l : LifecycleLines(r.pid, "linux-systemd")) lines.push_back(l);
  ExpectInOrder(ParseProgramLog(r.out).lines, lines);
  // The failed move aside is ignored and the file is left as it was.
  EXPECT_EQ(orvidel::testing::ReadFile(log_file), "previous run\n");
  EXPECT_FALSE(orvidel::testing::Exists(log_file + ".1"));
}

}  // namespace
}  // namespace orvidel::rt
