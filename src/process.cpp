/*
 * Records the path of the running executable and later replaces the process image with a new run
 * of it. RecordExecutable stores the target of /proc/self/exe in a function-local string, which
 * ExecutablePath and RestartProcess read. RestartProcess builds argv from the configured
 * arguments, marks inherited descriptors close-on-exec, flushes stdio and calls execve with the
 * current environment.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/exit.h"
#include "base/oserror.h"
#include "config/config.h"

extern char** environ;

namespace orvidel {

namespace {
std::string& ExePath() {
  static std::string p;
  return p;
}

void MarkDescriptorsCloseOnExec() {
  // One call marks every descriptor from 3 up; if it fails, the /proc/self/fd listing is walked
  // instead.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  int self = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips ".", "..", any other non-numeric name, the standard streams and the listing's own
    // descriptor.
    if (end == e->d_name || *end != '\0' || fd < 3 || fd == self) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
}
}  // namespace

void RecordExecutable() {
  std::string buf(4096, '\0');
  // readlink writes no terminating null; its returned length sizes the string, and a failure
  // leaves the recorded path as it was.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n > 0) {
    buf.resize(static_cast<std::size_t>(n));
    ExePath() = buf;
  }
}

const std::string& ExecutablePath() {
  return ExePath();
}

base::Error RestartProcess() {
  const std::string& exe = ExePath();
  std::vector<std::string> args = config::Arguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  MarkDescriptorsCloseOnExec();
  // Whatever the journal holds must reach the log before the image goes.
  std::fflush(nullptr);
  ::execve(exe.c_str(), argv.data(), environ);
  // execve returns only on failure, with errno holding the cause.
  return base::Error(base::ErrnoText(errno));
}

}  // namespace orvidel
