#include "base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>

extern char** environ;

namespace orvidel::base {

namespace {
bool IsExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}
}  // namespace

std::optional<std::string> LookPath(const std::string& name, const std::string& search_path) {
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? std::optional(name) : std::nullopt;
  // No search path means nowhere to look, not the working directory.
  if (search_path.empty()) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = search_path.find(':', start);
    std::string dir = search_path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

Error ExitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* d = sigdescr_np(WTERMSIG(status));
    std::string text = d ? d : "signal " + std::to_string(WTERMSIG(status));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Error("signal: " + text);
  }
  return Error("wait status " + std::to_string(status));
}

SpawnResult SpawnClean(const std::string& path, const std::vector<std::string>& args, int stdout_fd,
                       int stderr_fd) {
  SpawnResult r;
  // Each step can fail for want of memory; a child started without one of them would keep what it must not
  // (our descriptors, the blocked stop signals), so any failure fails the start.
  posix_spawn_file_actions_t fa;
  if ((r.err = posix_spawn_file_actions_init(&fa)) != 0) return r;
  posix_spawnattr_t attr;
  if ((r.err = posix_spawnattr_init(&attr)) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return r;
  }
  auto step = [&r](int rc) {
    if (r.err == 0) r.err = rc;
  };
  step(posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0));
  if (stdout_fd >= 0) {
    step(posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1));
  } else {
    step(posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0));
  }
  if (stderr_fd >= 0) {
    step(posix_spawn_file_actions_adddup2(&fa, stderr_fd, 2));
  } else {
    step(posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0));
  }
  step(posix_spawn_file_actions_addclosefrom_np(&fa, 3));

  // The agent keeps SIGTERM and SIGINT blocked for its runner; a child that inherited that would ignore
  // the signals that stop it.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  step(posix_spawnattr_setsigmask(&attr, &none));
  step(posix_spawnattr_setsigdefault(&attr, &all));
  step(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

  if (r.err == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    r.err = posix_spawn(&r.pid, path.c_str(), &fa, &attr, argv.data(), environ);
  }
  if (r.err != 0) r.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return r;
}

}  // namespace orvidel::base
