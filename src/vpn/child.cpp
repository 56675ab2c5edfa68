#include "vpn/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "base/child_process.h"
#include "base/oserror.h"
#include "base/spawn.h"
#include "base/text.h"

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

}  // namespace

base::Result<std::string> LookPath(const std::string& name) {
  // A path is handed to the launch as it stands, so that a missing or unusable file reports its own error.
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  if (auto found = base::LookPath(name, env ? env : "")) return *found;
  return base::Error("exec: " + base::Quote(name) + ": executable file not found in $PATH");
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

  std::vector<std::string> argv{program_};
  argv.insert(argv.end(), args_.begin(), args_.end());
  base::SpawnResult spawned = base::SpawnClean(*path, argv, pipefd[1], pipefd[1]);
  pid_t pid = spawned.pid;
  int rc = spawned.err;
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return base::Error(base::PathErrorText("start", *path, rc));
  }

  WaitUntilExecuted(pid);

  auto copy = std::make_shared<Copy>();
  copy->fd = pipefd[0];
  copy->output = output_;
  base::Error copier = base::Spawn("child output", [copy] {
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
  if (copier) {
    // Nobody would read its output, and the process would stall once the pipe is full: it goes again, and
    // the launch has failed.
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(pipefd[0]);
    return base::Error("start " + *path + ": " + copier.message());
  }
  {
    std::lock_guard lk(mu_);
    started_ = true;
    pid_ = pid;
    copy_ = copy;
  }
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
      result = base::ExitStatusError(status);
    }
    reaped_ = true;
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

}  // namespace orvidel::vpn
