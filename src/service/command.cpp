#include "service/command.h"

#include <fcntl.h>
#include <poll.h>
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
#include "base/text.h"

extern char** environ;

namespace orvidel::service {

std::optional<std::string> LookPath(const std::string& name, const std::string& search_path) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? std::optional(name) : std::nullopt;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = search_path.find(':', start);
    std::string dir = search_path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (executable(candidate)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

namespace {

std::string SignalText(int sig) {
  const char* d = sigdescr_np(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Closes a descriptor once, whichever path leaves the run first.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

base::Result<std::string> Run(const std::string& name, const std::vector<std::string>& args, bool want_stdout) {
  const std::string q = base::Quote(name);
  Fd out_r, out_w, err_r, err_w;
  int p[2];
  if (want_stdout) {
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Error(q + " failed to connect stdout pipe: " + base::ErrnoText(errno));
    out_r.fd = p[0];
    out_w.fd = p[1];
  }
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Error(q + " failed to connect stderr pipe: " + base::ErrnoText(errno));
  err_r.fd = p[0];
  err_w.fd = p[1];

  const char* path_env = std::getenv("PATH");
  auto path = LookPath(name, path_env ? path_env : "");
  if (!path) {
    if (name.find('/') != std::string::npos) {
      struct stat st;
      int e = ::stat(name.c_str(), &st) == 0 ? EACCES : errno;
      return base::Error(q + " failed: " + base::PathErrorText("fork/exec", name, e));
    }
    return base::Error(q + " failed: exec: " + q + ": executable file not found in $PATH");
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (want_stdout) {
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The agent keeps SIGTERM and SIGINT blocked for its runner; a child must not inherit that, or the
  // service manager could no longer stop it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_w.Close();
  err_w.Close();
  if (rc != 0) return base::Error(q + " failed: " + base::PathErrorText("fork/exec", *path, rc));

  std::string output;
  int read_errno = 0;
  char buf[4096];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    struct pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      read_errno = errno;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      Fd& f = i == 0 ? out_r : err_r;
      if (f.fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && i == 0) read_errno = errno;
      if (n <= 0) {
        f.Close();
      } else if (i == 0) {
        output.append(buf, static_cast<std::size_t>(n));
      }  // the command's own error text is not part of any message
    }
  }
  out_r.Close();
  err_r.Close();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error(q + " failed: wait: " + base::ErrnoText(errno));
  }
  if (read_errno != 0) {
    return base::Error(q + " failed while attempting to read stdout: " + base::ErrnoText(read_errno));
  }
  if (WIFSIGNALED(status)) return base::Error(q + " failed: signal: " + SignalText(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return base::Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return output;
}

}  // namespace

base::Error RunCommand(const std::string& name, const std::vector<std::string>& args) {
  return Run(name, args, false).error();
}

base::Result<std::string> RunCommandOutput(const std::string& name, const std::vector<std::string>& args) {
  return Run(name, args, true);
}

}  // namespace orvidel::service
