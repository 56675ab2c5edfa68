// Runs of the built program: each run here ends at once (help, version, errors, one-shot actions).

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include "support/net_peers.h"
#include "support/support.h"
#include "trace.h"

namespace orvidel {
namespace {

using orvidel::testing::Run;
using orvidel::testing::RunOptions;
using orvidel::testing::RunResult;
using orvidel::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Version() {
  return orvidel::testing::ProgramVersion();
}

// Debug builds write a dated build line to standard error first; drop dated lines from the front.
std::string WithoutDatedLines(const std::string& s) {
  static const std::regex dated("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^\n]*\n");
  std::string rest = s;
  std::smatch m;
  while (std::regex_search(rest, m, dated)) rest = m.suffix();
  return rest;
}

std::string Golden(const std::string& program,
                   const std::vector<std::pair<std::string, std::vector<std::string>>>& lists) {
  std::string text =
      orvidel::testing::ReadFile(orvidel::testing::SourceDir() + "/tests/integration/cli/help.golden");
  std::string dirs;
  for (const auto& [label, entries] : lists) {
    dirs += "    " + label + ":\n";
    for (const auto& e : entries) dirs += "        " + e + "\n";
  }
  text.replace(text.find("@PROGRAM@"), 9, program);
  text.replace(text.find("@DIRECTORIES@"), 13, dirs);
  return text;
}

RunResult RunAgent(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                   int umask = 022) {
  args.insert(args.begin(), orvidel::testing::ProgramPath());
  RunOptions opts;
  opts.env = std::move(env);
  opts.umask = umask;
  opts.timeout = std::chrono::seconds(30);
  return Run(args, opts);
}

// Runs the program as nobody with exactly the given environment.
RunResult RunAsNobody(std::vector<std::string> args, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {"setpriv",        "--reuid=65534", "--regid=65534",
                                   "--clear-groups", "env",           "-i"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(orvidel::testing::ProgramPath());
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.env = std::map<std::string, std::string>{};
  opts.timeout = std::chrono::seconds(30);
  return Run(argv, opts);
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvidel::testing::Exists(orvidel::testing::ProgramPath()))
      GTEST_SKIP() << "the program is not built";
  }
  TempDir tmp;
  std::vector<std::string> Dirs() const {
    return {"--config-dir", tmp / "conf", "--data-dir",    tmp / "data",
            "--log-dir",    tmp / "log",  "--program-dir", tmp / "bin"};
  }
  std::vector<std::string> With(std::vector<std::string> args) const {
    auto d = Dirs();
    d.insert(d.end(), args.begin(), args.end());
    return d;
  }
};

TEST_F(CliTest, HelpAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  RunResult r = RunAgent({"-h"}, {{"HOME", "/root"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(WithoutDatedLines(r.err),
            Golden(orvidel::testing::ProgramPath(),
                   {{"CONFIG", {"/etc/kestrovan", "/root/.config/kestrovan"}},
                    {"DATA", {"/var/lib/kestrovan", "/root/.local/share/kestrovan"}},
                    {"LOG", {"/var/log/kestrovan", "/root/.local/state/kestrovan"}},
                    {"PROGRAM", {"/usr/local/sbin", "/usr/sbin"}}}));
}

TEST_F(CliTest, HelpAsAnOrdinaryUser) {
  if (::geteuid() != 0 || !orvidel::testing::HaveCommand("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  struct Case {
    std::vector<std::string> env;
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
  };
  const std::vector<Case> cases = {
      {{"HOME=/home/u"},
       {{"CONFIG", {"/home/u/.config/kestrovan"}},
        {"DATA", {"/home/u/.local/share/kestrovan"}},
        {"LOG", {"/home/u/.local/state/kestrovan"}},
        {"PROGRAM", {"/home/u/bin", "/usr/local/sbin", "/usr/sbin"}}}},
      {{"HOME=/home/u", "XDG_CONFIG_HOME=/x/", "XDG_DATA_HOME=rel", "XDG_STATE_HOME="},
       {{"CONFIG", {"/x/kestrovan", "/home/u/.config/kestrovan"}},
        {"DATA", {"rel/kestrovan", "/home/u/.local/share/kestrovan"}},
        {"LOG", {"/home/u/.local/state/kestrovan"}},
        {"PROGRAM", {"/home/u/bin", "/usr/local/sbin", "/usr/sbin"}}}},
      {{}, {{"CONFIG", {}}, {"DATA", {}}, {"LOG", {}}, {"PROGRAM", {"/usr/local/sbin", "/usr/sbin"}}}},
  };
  for (const auto& c : cases) {
    // The lists shown are the platform's, even when an option names a directory.
    RunResult r = RunAsNobody({"--config-dir", "/elsewhere", "--help"}, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(WithoutDatedLines(r.err), Golden(orvidel::testing::ProgramPath(), c.lists))
        << ::testing::PrintToString(c.env);
  }
}

TEST_F(CliTest, VersionHelpAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_first_line;  // after the dated lines; "" for none
    bool help;
  };
  const std::vector<Case> cases = {
      {{"-v"}, 0, "Kestrovan Agent " + Version() + "\n", "", false},
      {{"--version", "--server-url", "x"}, 0, "Kestrovan Agent " + Version() + "\n", "", false},
      {{"-h", "--bogus"}, 0, "", "Usage: ", true},
      {{"-v", "-h"}, 0, "", "Usage: ", true},
      {{"--bogus", "-h"}, 2, "", "flag provided but not defined: -bogus", true},
      {{"-v", "--bogus"}, 2, "", "flag provided but not defined: -bogus", true},
      {{"--listen-port="}, 2, "", "invalid value \"\" for flag -listen-port: parse error", true},
      {{"-c"}, 2, "", "flag needs an argument: -c", true},
  };
  for (const auto& c : cases) {
    RunResult r = RunAgent(With(c.args), {{"HOME", tmp / "home"}});
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    std::string err = WithoutDatedLines(r.err);
    if (c.err_first_line.empty()) {
      EXPECT_EQ(err, "") << label;
    } else {
      EXPECT_THAT(err, StartsWith(c.err_first_line)) << label;
    }
    if (c.help) {
      EXPECT_THAT(err, HasSubstr("Usage: " + orvidel::testing::ProgramPath() + " [options]\n")) << label;
      EXPECT_THAT(err, ::testing::EndsWith("        ORVIDEL_STORE              string\n")) << label;
    }
    // These runs end before any file is looked at.
    EXPECT_FALSE(orvidel::testing::Exists(tmp / "conf")) << label;
    EXPECT_FALSE(orvidel::testing::Exists(tmp / "data")) << label;
  }
}

TEST_F(CliTest, OneShotActions) {
  struct Case {
    std::vector<std::string> args;
    std::string out_suffix;
  };
  const std::vector<Case> cases = {
      {{"--make-tunnels"}, "Error making tunnels: nothing to do for linux\n"},
      {{"--make-tunnel", "tap"}, "Error making tunnel: nothing to do for linux\n"},
      {{"--remove-tunnels"}, "Error removing tunnels: nothing to do for linux\n"},
      {{"--make-tunnel", "tap", "--remove-tunnels"}, "Error making tunnel: nothing to do for linux\n"},
      {{"--make-tunnels=false", "--remove-tunnels"}, "Error removing tunnels: nothing to do for linux\n"},
  };
  for (const auto& c : cases) {
    RunResult r = RunAgent(With(c.args), {{"HOME", tmp / "home"}});
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_THAT(r.out, ::testing::EndsWith(c.out_suffix)) << label;
    EXPECT_EQ(r.out.find("Error", 0), r.out.size() - c.out_suffix.size()) << label << ": one action only";
  }
  // A service action comes first and ends the process with its own failure.
  RunResult r = RunAgent(With({"--service-command", "bogus", "--make-tunnels"}), {{"HOME", tmp / "home"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Failed to bogus Kestrovan Agent: "));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Error making tunnels")));
}

TEST_F(CliTest, StartUpFilesAndWarnings) {
  RunResult r =
      RunAgent(With({"-s", "/proc/none-here/orvidel.db", "--make-tunnels"}), {{"HOME", tmp / "home"}}, 077);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out,
              ::testing::MatchesRegex(
                  "[0-9/]{10} [0-9:]{8} \\[main\\] WARNING:Could not find or create StoreFile \\(Command "
                  "Line\\): mkdir /proc/none-here: no such file or directory; using default\n"
                  "Error making tunnels: nothing to do for linux\n"));
  struct Case {
    std::string path;
    int mode;
  };
  for (const auto& c : std::vector<Case>{{tmp / "conf/orvidel.conf", 0600},
                                         {tmp / "log/orvidel.log", 0600},
                                         {tmp / "data/orvidel.db", 0600},
                                         {tmp / "data/orvidel.ovpn", 0600},
                                         {tmp / "data", 0700}}) {
    EXPECT_EQ(orvidel::testing::FileMode(c.path), c.mode) << c.path;
  }

  r = RunAgent({"--config-dir", "/proc/x"}, {{"HOME", tmp / "home"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out,
              ::testing::MatchesRegex(
                  "[0-9/]{10} [0-9:]{8} \\[main\\] Error initializing configuration: failed to find or "
                  "create 'orvidel.conf' in directories: /proc/x: could not create new file "
                  "'orvidel.conf' in directories: /proc/x\n"));

  orvidel::testing::WriteFile(tmp / "conf/orvidel.conf", "listen-port = \"8080\"\n", 0600);
  r = RunAgent(With({"--make-tunnels"}), {{"HOME", tmp / "home"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("[main] Error initializing configuration: error decoding config file: " +
                               tmp / "conf/orvidel.conf" + ":1:"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Error making tunnels")));
}

// Whether a trace shows the calls of a 32-bit x86 program as the program made them: its kernel runs it, no
// emulator makes the calls in its stead.
bool TraceShowsTheCallsOfA32BitProgram() {
  return orvidel::testing::ProgramArch() == "386" && !orvidel::testing::ProgramEmulated();
}

TEST_F(CliTest, FilesAreCreatedExclusivelyAndCloseOnExec) {
  if (!orvidel::testing::HaveCommand("strace")) GTEST_SKIP() << "strace is missing";
  std::vector<std::string> argv = {"strace",
                                   "-f",
                                   "-qq",
                                   "-e",
                                   "trace=open,openat,mkdir,mkdirat",
                                   "-o",
                                   tmp / "trace",
                                   orvidel::testing::ProgramPath()};
  for (const auto& a : With({"--make-tunnels"})) argv.push_back(a);
  RunOptions opts;
  opts.env = std::map<std::string, std::string>{{"HOME", tmp / "home"}};
  opts.timeout = std::chrono::seconds(60);
  RunResult r = orvidel::testing::Run(argv, opts);
  ASSERT_EQ(r.status, 1) << r.err;
  const std::string trace = orvidel::testing::ReadFile(tmp / "trace");
  const std::vector<orvidel::testing::TracedCall> calls = orvidel::testing::ReadTrace(trace);
  auto isOpen = [](const orvidel::testing::TracedCall& c) { return c.name == "open" || c.name == "openat"; };

  // Each file is made read-write, exclusively (a file at its path is never taken over), close-on-exec,
  // with its mode from the start. O_LARGEFILE says only that the file offsets are 64-bit: a 32-bit build
  // passes it, and it is a bit of its own only in the 32-bit ABI, so a trace shows it only when the kernel
  // runs such a program itself. There it must be there, or a file would stop growing at 2 GiB.
  const std::set<std::string> created = {"O_RDWR", "O_CREAT", "O_EXCL", "O_CLOEXEC"};
  struct Case {
    std::string file;
    int mode;
  };
  for (const Case& c : std::vector<Case>{{"conf/orvidel.conf", 0600},
                                         {"data/orvidel.db", 0600},
                                         {"data/orvidel.ovpn", 0600},
                                         {"log/orvidel.log", 0644}}) {
    auto making = std::find_if(calls.begin(), calls.end(), [&](const orvidel::testing::TracedCall& call) {
      return isOpen(call) && call.path == tmp / c.file && call.flags.count("O_CREAT") == 1;
    });
    if (making == calls.end()) {
      ADD_FAILURE() << c.file << " is never created in\n" << trace;
      continue;
    }
    std::set<std::string> flags = making->flags;
    const bool large = flags.erase("O_LARGEFILE") == 1;
    EXPECT_EQ(flags, created) << c.file << " in\n" << trace;
    EXPECT_EQ(making->mode, c.mode) << c.file << " in\n" << trace;
    if (TraceShowsTheCallsOfA32BitProgram()) {
      EXPECT_TRUE(large) << c.file << " has no O_LARGEFILE in\n" << trace;
    }
  }
  const bool made = std::any_of(calls.begin(), calls.end(), [&](const orvidel::testing::TracedCall& c) {
    return (c.name == "mkdir" || c.name == "mkdirat") && c.path == tmp / "data" && c.mode == 0777;
  });
  EXPECT_TRUE(made) << "no mkdir of " << tmp / "data"
                    << " with 0777 in\n"
                    << trace;
  // Every file of ours that is opened is opened close-on-exec.
  for (const auto& c : calls) {
    if (isOpen(c) && c.path.rfind(tmp.path() + "/", 0) == 0) {
      EXPECT_EQ(c.flags.count("O_CLOEXEC"), 1u) << c.path << " in\n" << trace;
    }
  }
}

// A full start prints the settings. When the program runs until it is stopped, it is stopped once the table
// is out.
// Standard error goes to err_path when one is given.
RunResult RunUntilTable(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                        const std::string& err_path = "") {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    int null = err_path.empty() ? ::open("/dev/null", O_WRONLY)
                                : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> ev, av;
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    std::string prog = orvidel::testing::ProgramPath();
    av.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) av.push_back(a.data());
    av.push_back(nullptr);
    ::execve(prog.c_str(), av.data(), ev.data());
    ::_exit(127);
  }
  ::close(out[1]);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool signalled = false;
  char buf[4096];
  while (true) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count());
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    struct pollfd p = {out[0], POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
    if (!signalled && r.out.find("  StoreFile:") != std::string::npos &&
        r.out.find('\n', r.out.find("  StoreFile:")) != std::string::npos) {
      ::kill(pid, SIGTERM);
      signalled = true;
    }
  }
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

TEST_F(CliTest, FullStartPrintsTheSettings) {
  RunResult r = RunUntilTable(With({"-u", "ftp://h", "--listen-host", "127.0.0.1"}),
                              {{"HOME", tmp / "home"}, {"ORVIDEL_LISTEN_PORT", "0x1F90"}});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\\[main\\] ERROR:ServerUrl must start with http or https\n"));
  std::size_t table = r.out.find("[main] Configuration:\n");
  ASSERT_NE(table, std::string::npos) << r.out;
  std::string rows = r.out.substr(table + 22);
  EXPECT_THAT(rows, HasSubstr("  ListenPort:        8080 "));
  EXPECT_THAT(rows, ::testing::ContainsRegex("  ListenPort: +8080 +int64  \\(Environment\\)\n"));
  EXPECT_THAT(rows, ::testing::ContainsRegex("  ServerUrl: +- +string \\(Default\\)\n"));
  EXPECT_THAT(rows, ::testing::ContainsRegex("  ListenHost: +127.0.0.1 +string \\(Command Line\\)\n"));
  EXPECT_THAT(rows, ::testing::StartsWith("  ComputerName:"));
}

// A password in the server's address never reaches the log or the service logger in clear: not in the
// settings table, not in "Connecting to server at", not in the validation failure.
TEST_F(CliTest, AServerPasswordIsMaskedInEveryLine) {
  orvidel::testing::RefusingPort server;
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url, line, connecting;
  } cases[] = {
      {"http://user:secret@" + hostPort + "/",
       "  ServerUrl: +http://user:xxxxx@127\\.0\\.0\\.1:[0-9]+/ +string",
       "Connecting to server at http://user:xxxxx@" + hostPort + "/\n"},
      {"http://user:secret@h:abc/",
       "\\[main\\] ERROR:ServerUrl is not a valid URL: http://user:xxxxx@h:abc/\n",
       "Connecting to server at \n"},
  };
  for (const auto& c : cases) {
    const std::string err = tmp / "stderr.txt";
    const std::string port = std::to_string(orvidel::testing::FreePort());
    RunResult r = RunUntilTable(With({"-u", c.url, "--listen-host", "127.0.0.1", "--listen-port", port}),
                                {{"HOME", tmp / "home"}}, err);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, ::testing::ContainsRegex(c.line));
    const std::string errors = orvidel::testing::ReadFile(err);
    EXPECT_THAT(errors, HasSubstr(c.connecting));
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
    EXPECT_EQ(errors.find("secret"), std::string::npos) << errors;
  }
}

}  // namespace
}  // namespace orvidel
