// The store in real processes: killed in the middle of commits, stopped by the file-size limit, and
// locked against a second instance.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "base/exit.h"
#include "store/store.h"
#include "support/kv_check.h"
#include "support/support.h"

using orvidel::base::Error;
using orvidel::store::Store;
using orvidel::testing::ReadFile;
using orvidel::testing::TempDir;

namespace {

class Discard : public orvidel::base::Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

std::string TokenFor(int i) {
  return "v" + std::to_string(i) + ":" + std::string(static_cast<size_t>(i * 53 % 1400), 'x');
}

int NumberOf(const std::string& token) {
  return std::stoi(token.substr(1, token.find(':') - 1));
}

// Reads what the child has written to the pipe so far, waiting at most ms for the first bytes.
std::string Drain(int fd, int ms) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, ms) > 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    ms = 0;
  }
  return out;
}

// Reads from the pipe into out until it holds at least lines whole lines, the pipe ends, or ms have passed;
// whether the lines are there.
bool ReadLines(int fd, std::string& out, std::size_t lines, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < lines) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void ExpectSound(const std::string& path) {
  auto check = orvidel::testing::CheckKvFile(ReadFile(path));
  EXPECT_TRUE(check.problems.empty()) << check.Report();
}

}  // namespace

// A child commits new tokens in a loop and reports each acknowledged one; it is killed at random moments.
// After each kill the file holds the last acknowledged token or the one being committed, and is sound.
TEST(StoreCrash, KilledInTheMiddleOfCommits) {
  TempDir dir;
  const std::string path = dir / "orvidel.db";
  Discard discard;
  orvidel::base::Logger logger(discard);
  std::mt19937 rng(77);
  int next = 1, kills = 0;
  // The rounds stop early only once the kills and commits that count have happened: a busy machine commits
  // less in the same time, and every wait below is bounded instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto enough = [&] { return kills >= 30 && next > 30; };
  for (int round = 0; round < 150 && (std::chrono::steady_clock::now() < deadline || !enough()); round++) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto s = Store::OpenFile(path, logger, std::chrono::seconds(5), nullptr);
      if (!s) ::_exit(3);
      (void)!::write(fds[1], "open\n", 5);
      for (int i = next;; i++) {
        if (i % 10 == 0) (void)s->SetOpenVPNProcessPid(i);
        if (i % 10 == 5) (void)s->DeleteOpenVPNProcessPid();
        if (s->SetAgentToken(TokenFor(i))) ::_exit(4);
        const std::string line = std::to_string(i) + "\n";
        (void)!::write(fds[1], line.data(), line.size());
      }
    }
    ::close(fds[1]);
    // Some rounds wait for a commit or two to be acknowledged, so that the kills do not all fall before the
    // first commit when the machine is slow; the random wait then lands the kill anywhere in a commit.
    std::string reported;
    const std::size_t acks = rng() % 3;
    ASSERT_TRUE(ReadLines(fds[0], reported, 1 + acks, 10000)) << "round " << round << ": " << reported;
    ASSERT_EQ(reported.substr(0, 5), "open\n") << "round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    reported += Drain(fds[0], 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;
    kills++;

    // The last acknowledged number: the last whole line.
    int acked = next - 1;
    size_t end = reported.rfind('\n');
    if (end != std::string::npos && end > 5) {
      const size_t start = reported.rfind('\n', end - 1) + 1;
      acked = std::stoi(reported.substr(start, end - start));
    }
    ExpectSound(path);
    auto s = Store::OpenFile(path, logger, std::chrono::seconds(5), nullptr);
    ASSERT_TRUE(s);
    const std::string token = s->GetAgentToken();
    s->Close();
    if (acked == 0 && token.empty()) continue;
    const int got = NumberOf(token);
    ASSERT_TRUE(got == acked || got == acked + 1)
        << "round " << round << ": acknowledged " << acked << ", read " << got;
    ASSERT_EQ(token, TokenFor(got));
    next = got + 1;
  }
  EXPECT_GE(kills, 30);
  EXPECT_GT(next, 30);
}

// With the file-size limit reached, a commit that must grow the file fails with the system's error; the
// old token stays readable and, with the limit lifted, the next commit works. A first initialisation that
// fails leaves an empty file, which the next start initialises.
TEST(StoreCrash, FileSizeLimit) {
  TempDir dir;
  const std::string path = dir / "orvidel.db";
  const std::string fresh = dir / "fresh.db";
  {
    Discard discard;
    orvidel::base::Logger logger(discard);
    auto s = Store::OpenFile(path, logger, std::chrono::seconds(1), nullptr);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->SetAgentToken("old"));
    s->Close();
  }
  ASSERT_EQ(orvidel::testing::ReadFile(path).size(), 32768u);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    auto say = [&](const std::string& s) { report += s + "\n"; };
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    const rlim_t hard = lim.rlim_max;
    lim.rlim_cur = 32768;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Discard discard;
    orvidel::base::Logger logger(discard);
    auto s = Store::OpenFile(path, logger, std::chrono::seconds(1), nullptr);
    say(s ? "opened" : "not opened");
    if (s) {
      say(s->SetAgentToken(std::string(100 * 1024, 'T')).String());
      say(s->GetAgentToken());
    }
    // The first initialisation writes four pages at once; half of them fit.
    lim.rlim_cur = 8192;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Store::OpenError f;
    auto t = Store::OpenFile(fresh, logger, std::chrono::seconds(1), &f);
    say(t ? "fresh opened" : f.Line(fresh));
    lim.rlim_cur = hard;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    if (s) {
      say(s->SetAgentToken(std::string(100 * 1024, 'T')).String());
      say(std::to_string(s->GetAgentToken().size()));
      s->Close();
    }
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string report = Drain(fds[0], 1000);
  ::close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::istringstream in(report);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 6u) << report;
  EXPECT_EQ(lines[0], "opened");
  // The write past the limit, or the extension of the file, is refused.
  EXPECT_TRUE(lines[1] == "write " + path + ": file too large" ||
              lines[1] == "file resize error: truncate " + path + ": file too large")
      << lines[1];
  EXPECT_EQ(lines[2], "old");
  EXPECT_EQ(lines[3], "Error opening store: write " + fresh + ": file too large <nil>");
  EXPECT_EQ(lines[4], "<nil>");
  EXPECT_EQ(lines[5], std::to_string(100 * 1024));
  ExpectSound(path);
  EXPECT_EQ(orvidel::testing::ReadFile(fresh).size(), 0u);
  Discard discard;
  orvidel::base::Logger logger(discard);
  auto again = Store::OpenFile(fresh, logger, std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetAgentToken(), "");
}

// A second instance gives up after about a second with the line that names the file, and ends with
// status 1; the first goes on undisturbed.
TEST(StoreCrash, SecondInstanceEndsAfterTheLockTimeout) {
  TempDir dir;
  const std::string path = dir / "orvidel.db";
  orvidel::base::FdWriter err(2);
  orvidel::base::Logger quiet(err);
  auto first = Store::OpenFile(path, quiet, std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->SetAgentToken("mine"));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    orvidel::base::FdWriter out(fds[1]);
    orvidel::base::Logger logger(out);
    Store::OpenOrExit(path, logger);
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::string out = Drain(fds[0], 1000);
  ::close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // A dated line: "2006/01/02 15:04:05 " and the message.
  ASSERT_GE(out.size(), 20u);
  EXPECT_EQ(out.substr(20), "Could not open store file '" + path + "', is another instance running?\n");
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
  EXPECT_EQ(first->GetAgentToken(), "mine");
  ASSERT_FALSE(first->SetAgentToken("still mine"));
  EXPECT_EQ(first->GetAgentToken(), "still mine");
}
