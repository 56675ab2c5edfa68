#include "vpn/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/oserror.h"
#include "base/spawn.h"
#include "base/text.h"

extern char** environ;

namespace orvidel::vpn {

// The copier's side: it outlives neither the pipe nor the output function, and the child object may go
// before the copier has seen the end of the pipe.
struct Child::Copy {
  int fd = -1;
  OutputFn output;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

namespace {

std::string ReadSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// posix_spawn returns as soon as the child has given up the parent's memory, which the kernel does a
// little before it renames the process and sets up the new argument list. Whoever looks the process up
// right after the launch (the running-process record) must see the new program, so wait for that: the
// argument list is the last of the two to appear. A child that ends on the spot ends the wait too.
void WaitUntilExecuted(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 2000; ++i) {
    if (!ReadSmall(dir + "/cmdline").empty()) return;
    std::string stat = ReadSmall(dir + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return;
    char state = stat[close + 2];
    if (state == 'Z' || state == 'X') return;
    ::usleep(500);
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

base::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return base::Error("exec: " + base::Quote(name) + ": executable file not found in $PATH");
}

base::Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* d = sigdescr_np(WTERMSIG(status));
    std::string text = d ? d : "signal " + std::to_string(WTERMSIG(status));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return base::Error("signal: " + text);
  }
  return base::Error("wait status " + std::to_string(status));
}

Child::Child(std::string program, std::vector<std::string> args, OutputFn output)
    : program_(std::move(program)), args_(std::move(args)), output_(std::move(output)) {}

Child::~Child() = default;

base::Error Child::Start() {
  {
    std::lock_guard lk(mu_);
    if (started_) return base::Error("process already started");
  }
  auto path = LookPath(program_);
  if (!path.ok()) return path.error();

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::Error("pipe: " + base::ErrnoText(errno));

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  // Nothing of ours (store file, console socket, management connection) may live on in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The agent blocks SIGTERM and SIGINT for its own signal wait; the child must get them again, or the
  // SIGINT that stops it would silently do nothing.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return base::Error(base::PathErrorText("start", *path, rc));
  }

  WaitUntilExecuted(pid);

  auto copy = std::make_shared<Copy>();
  copy->fd = pipefd[0];
  copy->output = output_;
  {
    std::lock_guard lk(mu_);
    started_ = true;
    pid_ = pid;
    copy_ = copy;
  }
  base::Spawn([copy] {
    // One read is one chunk: that is the grain at which the output is logged.
    std::string buf(32 * 1024, '\0');
    while (true) {
      ssize_t n = ::read(copy->fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (copy->output) copy->output(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(copy->fd);
    std::lock_guard lk(copy->mu);
    copy->done = true;
    copy->cv.notify_all();
  });
  return {};
}

bool Child::Started() const {
  std::lock_guard lk(mu_);
  return started_;
}

pid_t Child::Pid() const {
  std::lock_guard lk(mu_);
  return pid_;
}

base::Error Child::Wait() {
  pid_t pid;
  std::shared_ptr<Copy> copy;
  {
    std::lock_guard lk(mu_);
    if (!started_) return base::Error("process not started");
    if (reaped_) return base::Error("wait: process already waited for");
    pid = pid_;
    copy = copy_;
  }
  // Wait for the end without reaping, so that the process id stays ours until the lock below.
  siginfo_t info;
  int rc;
  do {
    std::memset(&info, 0, sizeof info);
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  base::Error result;
  {
    std::lock_guard lk(mu_);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      result = base::Error("wait: " + base::ErrnoText(errno));
    } else {
      result = ExitError(status);
    }
    reaped_ = true;
    cv_.notify_all();
  }
  std::unique_lock lk(copy->mu);
  copy->cv.wait(lk, [&] { return copy->done; });
  return result;
}

Child::SignalResult Child::Signal(int sig) {
  std::lock_guard lk(mu_);
  SignalResult r;
  if (!started_) {
    r.err = base::Error("process not started");
    return r;
  }
  if (reaped_) {
    r.finished = true;
    return r;
  }
  if (::kill(pid_, sig) != 0) {
    if (errno == ESRCH) {
      r.finished = true;
    } else {
      r.err = base::Error(base::ErrnoText(errno));
    }
  }
  return r;
}

bool Child::Finished() const {
  std::lock_guard lk(mu_);
  return reaped_;
}

bool Child::WaitFinishedFor(std::chrono::nanoseconds real) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, real, [&] { return reaped_; });
}

}  // namespace orvidel::vpn
