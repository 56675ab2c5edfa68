/*
 * Runs an external command found on PATH, waits for it and turns each kind of failure into a
 * message; RunCommand drops the output and RunCommandOutput returns it. Run makes close-on-exec
 * pipes, spawns the child through SpawnClean, closes its own write ends, drains both pipes with
 * poll until both are closed, then reaps the child. Standard error is read and discarded, so the
 * child cannot stall on a full pipe.
 */
#include "service/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/child_process.h"
#include "base/oserror.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace orvidel::service {

namespace {

base::Result<std::string> Run(const std::string& name, const std::vector<std::string>& args,
                              bool want_stdout) {
  const std::string q = base::Quote(name);
  // Each pipe end is closed once, whichever path leaves the run first.
  base::UniqueFd out_r, out_w, err_r, err_w;
  int p[2];
  // Without stdout wanted, out_r stays unset, so its pollfd holds -1, which poll ignores, and only
  // stderr is waited on.
  if (want_stdout) {
    if (::pipe2(p, O_CLOEXEC) != 0)
      return base::Error(q + " failed to connect stdout pipe: " + base::ErrnoText(errno));
    out_r.reset(p[0]);
    out_w.reset(p[1]);
  }
  if (::pipe2(p, O_CLOEXEC) != 0)
    return base::Error(q + " failed to connect stderr pipe: " + base::ErrnoText(errno));
  err_r.reset(p[0]);
  err_w.reset(p[1]);

  const char* path_env = std::getenv("PATH");
  auto path = base::LookPath(name, path_env ? path_env : "");
  if (!path) {
    // For a name with a slash, a file that stat finds but LookPath rejects is reported as EACCES;
    // otherwise stat's own errno, such as ENOENT, is used.
    if (name.find('/') != std::string::npos) {
      struct stat st;
      int e = ::stat(name.c_str(), &st) == 0 ? EACCES : errno;
      return base::Error(q + " failed: " + base::PathErrorText("fork/exec", name, e));
    }
    return base::Error(q + " failed: exec: " + q + ": executable file not found in $PATH");
  }

  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  base::SpawnResult spawned = base::SpawnClean(*path, argv, want_stdout ? out_w.get() : -1, err_w.get());
  pid_t pid = spawned.pid;
  int rc = spawned.err;
  // The parent's copies of the write ends must close here, or read would never see end-of-file
  // while the parent itself still holds a writer.
  out_w.reset();
  err_w.reset();
  if (rc != 0) return base::Error(q + " failed: " + base::PathErrorText("fork/exec", *path, rc));

  std::string output;
  int read_errno = 0;
  char buf[4096];
  while (out_r.ok() || err_r.ok()) {
    struct pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      read_errno = errno;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      base::UniqueFd& f = i == 0 ? out_r : err_r;
      // POLLHUP and POLLERR also lead to a read, which then returns 0 or fails and closes that
      // end; the loop ends once both ends are closed.
      if (!f.ok() || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(f.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Only stdout read failures are reported; a stderr failure just closes that pipe.
      if (n < 0 && i == 0) read_errno = errno;
      if (n <= 0) {
        f.reset();
      } else if (i == 0) {
        output.append(buf, static_cast<std::size_t>(n));
      }  // the command's own error text is not part of any message
    }
  }
  out_r.reset();
  err_r.reset();

  int status = 0;
  // The child is reaped before any read error is returned, retrying on EINTR.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error(q + " failed: wait: " + base::ErrnoText(errno));
  }
  if (read_errno != 0) {
    return base::Error(q + " failed while attempting to read stdout: " + base::ErrnoText(read_errno));
  }
  if (WIFSIGNALED(status)) return base::Error(q + " failed: " + base::ExitStatusError(status).message());
  // A nonzero exit gives only "exit status N", for example "exit status 2", without the quoted
  // name.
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
