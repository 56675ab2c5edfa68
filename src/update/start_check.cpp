/*
 * Checks that a program starts by running it with --version, its output on a pipe, and keeping at
 * most kKeep bytes of what it prints until the output ends or the time limit passes. The child is
 * then reaped, or killed when it has not ended in time. A failing exit status, or an answer
 * without the expected prefix, becomes the failure.
 */
#include "update/start_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/child_process.h"
#include "base/oserror.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace orvidel::update {

namespace {

constexpr std::string_view kAnswer = "Kestrovan Agent ";
// Enough of the answer to judge it and to show it.
constexpr std::size_t kKeep = 256;
// How often a child that closed its output is asked whether it has ended.
constexpr std::chrono::milliseconds kReapStep{2};

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped to 0..60000 so that it fits poll's int timeout; 90 s left gives 60000, then the rest
  // on the next turn.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

}  // namespace

base::Error CheckProgramStarts(const std::string& path, std::chrono::milliseconds limit) {
  const std::string shown = base::EscapeControls(path);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Error("pipe: " + base::ErrnoText(errno));
  base::UniqueFd out(p[0]), in(p[1]);
  base::SpawnResult child = base::SpawnClean(path, {path, "--version"}, in.get(), -1);
  // The parent drops its write end at once, so the read sees the end once the child's copies
  // close.
  in.reset();
  if (child.pid < 0) return base::Error(base::PathErrorText("fork/exec", shown, child.err));

  const Clock::time_point deadline = Clock::now() + limit;
  std::string answer;
  bool ended = false;  // its output ended
  while (!ended) {
    const int wait = MillisecondsLeft(deadline);
    if (wait == 0) break;
    pollfd pfd{out.get(), POLLIN, 0};
    int n = ::poll(&pfd, 1, wait);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t k = ::read(out.get(), buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      ended = true;
      break;
    }
    // Later reads still drain the pipe so that the child never blocks writing: with 250 bytes kept
    // and 4096 read, 6 are appended.
    answer.append(buf, std::min(static_cast<std::size_t>(k), kKeep - std::min(kKeep, answer.size())));
  }

  int status = 0;
  auto reaped = [&] {
    pid_t r;
    while ((r = ::waitpid(child.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    return r == child.pid;
  };
  // A child may close its output and still go on: it gets the rest of the time to end.
  bool answered = reaped();
  // Only a child whose output ended is waited for; after a timeout it is killed at once.
  while (!answered && ended && MillisecondsLeft(deadline) > 0) {
    std::this_thread::sleep_for(kReapStep);
    answered = reaped();
  }
  if (!answered) {
    ::kill(child.pid, SIGKILL);
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Error(shown + " --version: no answer within " + base::FormatDuration(limit));
  }
  if (base::Error err = base::ExitStatusError(status))
    return base::Error(shown + " --version: " + err.message());
  if (answer.compare(0, kAnswer.size(), kAnswer) != 0)
    return base::Error(shown + " --version: printed " + base::Quote(answer));
  return {};
}

}  // namespace orvidel::update
