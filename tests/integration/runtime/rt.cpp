/*
 * Runs a program as a child with its standard input, output and error on pipes, and gives the
 * tests helpers that read /proc, pick a loopback port and check logs and request order. Process
 * keeps the output it has read in out_ and err_, and only Pump adds to them, so output is
 * collected only while a caller waits in WaitForOutput, Wait or Drain. Reap records the exit
 * status once, and every later call sees that status. The destructor kills and reaps a child that
 * was never reaped.
 */
#include "rt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/support.h"

namespace orvidel::rt {

Process::Process(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& opts) {
  int in[2], out[2], err[2];
  // O_CLOEXEC closes the original pipe ends at exec, while the dup2 copies on 0, 1 and 2 do not
  // carry the flag and survive.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  // Everything the child needs is built before the fork: after it only plain system calls run.
  std::vector<std::string> argv_s = {opts.argv0.empty() ? path : opts.argv0};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = opts.env;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  started_ = std::chrono::steady_clock::now();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close_range(3, ~0U, 0);
    if (opts.umask) ::umask(static_cast<mode_t>(*opts.umask));
    sigset_t mask;
    sigemptyset(&mask);
    if (opts.term_pending) sigaddset(&mask, SIGTERM);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (opts.term_pending) ::kill(::getpid(), SIGTERM);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent keeps only the write end of the child's input and the read ends of its two outputs.
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

// Only a child that was never reaped is killed, so a pid that may belong to another process by now
// is not signalled.
Process::~Process() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  for (int fd : {in_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Process::Pump(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // poll ignores a negative fd, so one closed stream can stay in the array; false is returned only
  // when both are closed.
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  int n = ::poll(fds, 2, static_cast<int>(wait.count()));
  // A timeout or a poll error counts as "still open", and the caller's deadline ends the wait.
  if (n <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[8192];
    ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
    int& fd = i == 0 ? out_fd_ : err_fd_;
    // End of file or a read error closes that stream for good.
    if (k <= 0) {
      ::close(fd);
      fd = -1;
    } else {
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(k));
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool Process::Reap(bool block) {
  if (status_ >= 0) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // In WNOHANG mode 0 means the child is still running.
  if (r != pid_) return false;
  ended_ = std::chrono::steady_clock::now();
  // The exit code, or 128 plus the signal, so a SIGKILL gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit, std::size_t from) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_.find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!Pump(100ms)) break;
    // Checking for the exit after each pump stops the wait as soon as the child ends, even if a
    // process it left still holds the pipes open.
    if (Reap(false)) {
      Drain();
      break;
    }
  }
  // Searched again after draining, so text written just before the exit still counts.
  return out_.find(text, from) != std::string::npos;
}

void Process::Drain() {
  // The exit is known; take what is left in the pipes without waiting for holders the process may have left.
  for (;;) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    // Zero timeout: only what is already buffered is read.
    if ((out_fd_ < 0 && err_fd_ < 0) || ::poll(p, 2, 0) <= 0) break;
    if (!Pump(0ms)) break;
  }
}

void Process::Send(const std::string& input) {
  std::size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(in_, input.data() + off, input.size() - off);
    if (n <= 0) {
      ADD_FAILURE() << "cannot write to the process: " << std::strerror(errno);
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

void Process::Signal(int sig) {
  if (status_ < 0) ::kill(pid_, sig);
}

bool Process::Alive() {
  return !Reap(false);
}

// Returns -1 when the deadline passes, even though the status is then recorded.
int Process::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      Reap(true);
      return -1;
    }
    // With both pipes closed Pump returns at once, so the short sleep keeps this loop from
    // spinning.
    if (!Pump(50ms)) {
      // Both outputs ended: the exit is at hand.
      if (Reap(false)) break;
      ::usleep(10000);
    }
  }
  Drain();
  return status_;
}

bool MapsFile(pid_t pid, ino_t inode) {
  // "address perms offset dev inode path" on each line.
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string address, perms, offset, dev;
    unsigned long long ino = 0;
    // Inode 0 marks anonymous mappings, and those are skipped. The device is not compared.
    if (fields >> address >> perms >> offset >> dev >> ino && ino != 0 && ino == inode) return true;
  }
  return false;
}

int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // atoi skips the blanks after the 8-character "Threads:". The function returns -1 when the
    // process or the line is gone.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Port 0 lets the kernel choose. The socket is closed before returning, so the port is only
  // likely to be free. The function returns 0 on failure.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

ProgramLog ParseProgramLog(const std::string& text) {
  static const std::regex dated(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  ProgramLog log;
  bool in_table = false;
  for (const std::string& l : Lines(text)) {
    std::smatch m;
    if (std::regex_match(l, m, dated)) {
      log.lines.push_back(m[1]);
      // Only the "[main] Configuration:" line opens the table, and any other dated line closes it.
      in_table = m[1] == "[main] Configuration:";
    } else if (in_table && l.rfind("  ", 0) == 0) {
      log.table_rows.push_back(l);
    } else if (l.rfind("Setting update version ", 0) == 0 || l.rfind("Setting update error ", 0) == 0) {
      // The shared status record writes these straight to standard output, undated.
    } else {
      // Any other line fails the test but is still skipped, and parsing goes on.
      ADD_FAILURE() << "an undated line outside the settings table: " << ::testing::PrintToString(l);
    }
  }
  return log;
}

// Checks for a subsequence: other lines may come between the expected ones.
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  std::size_t at = 0;
  for (const std::string& e : expected) {
    while (at < lines.size() && lines[at] != e) ++at;
    if (at == lines.size()) {
      ADD_FAILURE() << "missing, or out of order: " << ::testing::PrintToString(e) << "\nin:\n"
                    << ::testing::PrintToString(lines);
      return;
    }
    ++at;
  }
}

::testing::AssertionResult SentInOrder(const std::vector<std::string>& requests,
                                       const std::vector<std::string>& expected) {
  // Each expected entry must come as a run of one or more equal requests, with nothing else. For
  // expected {token, verify}, the requests {token, token, verify} pass, while {token, verify,
  // token} leave at at 2 of 3 and fail.
  std::size_t at = 0, matched = 0;
  for (const std::string& e : expected) {
    if (at == requests.size() || requests[at] != e) break;
    while (at < requests.size() && requests[at] == e) ++at;
    ++matched;
  }
  if (at == requests.size() && matched == expected.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "received " << ::testing::PrintToString(requests) << "\nexpected "
                                       << ::testing::PrintToString(expected) << ", each once or more";
}

std::string PlatformIn(const std::string& log) {
  std::smatch m;
  if (std::regex_search(log, m, std::regex(" PLATFORM:([a-z-]*) EUID:"))) return m[1];
  return "";
}

std::string Version() {
  return orvidel::testing::ProgramVersion();
}

}  // namespace orvidel::rt
