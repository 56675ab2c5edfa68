// A small program that drives the service layer the way the agent's entry does, for tests that need a
// process of their own: a mount or pid namespace, or signals sent from outside.
//
//   probe control <platform> <action> <executable>   one service action; its failure on stdout, exit 1
//   probe run <stop-ms> [fail-start]                  the runner with a receiver that reports each step
//   probe detect                                      the platform and the interactive test of this system
//   probe init <command> [args...]                    process 1 of a pid namespace: runs the command and
//                                                     reaps every orphan until the command ends

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/exit.h"
#include "base/file.h"
#include "service/service.h"

extern char** environ;

namespace {

using orvidel::base::Error;
using orvidel::base::WriteAll;
namespace service = orvidel::service;

const service::Description kAgent{"orvidel", "Kestrovan Agent", "Kestrovan Agent Service"};

void Say(const std::string& line) {
  (void)WriteAll(1, line + "\n");
}

class Steps : public service::Receiver {
 public:
  Steps(int stop_ms, bool fail_start) : stop_ms_(stop_ms), fail_start_(fail_start) {}
  Error Start(service::Service& s) override {
    if (fail_start_) return Error("start refused");
    Say("started " + s.String());
    return {};
  }
  Error Stop(service::Service&) override {
    Say("stop begin");
    std::this_thread::sleep_for(std::chrono::milliseconds(stop_ms_));
    Say("stop end");
    return {};
  }

 private:
  int stop_ms_;
  bool fail_start_;
};

int Control(const std::string& platform, const std::string& action, const std::string& exe) {
  service::Options o;
  o.executable = exe;
  o.platform = platform;
  auto s = service::Service::New(kAgent, o);
  if (!s.ok()) {
    Say(s.error().message());
    return 1;
  }
  if (auto e = (*s)->Control(action)) {
    Say(e.message());
    return 1;
  }
  return 0;
}

int RunSteps(int stop_ms, bool fail_start) {
  auto s = service::Service::New(kAgent);
  if (!s.ok()) return 2;
  Steps steps(stop_ms, fail_start);
  if (auto e = (*s)->Run(steps)) {
    Say("run failed: " + e.message());
    return 1;
  }
  Say("exit");
  return 0;
}

int Detect() {
  auto s = service::Service::New(kAgent);
  if (!s.ok()) return 2;
  Say("platform=" + (*s)->Platform() + " interactive=" + ((*s)->Interactive() ? "true" : "false"));
  return 0;
}

int Init(char** argv) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t child;
  int rc = posix_spawnp(&child, argv[0], nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return 127;
  for (;;) {
    int st = 0;
    pid_t p = ::waitpid(-1, &st, 0);
    if (p < 0 && errno == EINTR) continue;
    if (p < 0) return 126;
    if (p == child) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As in the agent: the runner's signals are blocked before anything else happens.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  int code = 2;
  if (args.size() == 4 && args[0] == "control") {
    code = Control(args[1], args[2], args[3]);
  } else if (args.size() >= 2 && args[0] == "run") {
    code = RunSteps(std::stoi(args[1]), args.size() > 2 && args[2] == "fail-start");
  } else if (args.size() == 1 && args[0] == "detect") {
    code = Detect();
  } else if (args.size() >= 2 && args[0] == "init") {
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    code = Init(argv + 2);
  }
  orvidel::base::ExitProcess(code);
}
