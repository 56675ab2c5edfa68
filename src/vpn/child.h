#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvidel::vpn {

// One child process with its output: standard input is the null device, standard output and standard error
// share one pipe whose chunks go to the output function, one read at a time, in a task of its own. The
// child starts with an empty signal mask, default signal dispositions and only descriptors 0 to 2.
//
// The process is reaped only by Wait, under the same lock that Signal takes, so a signal never reaches a
// process id that the system has already handed to someone else.
class Child {
 public:
  using OutputFn = std::function<void(std::string_view chunk)>;

  // `program` is what the caller named (argument 0 as well); a name without "/" is looked up in PATH.
  Child(std::string program, std::vector<std::string> args, OutputFn output);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Launches the process; at most once. The failure names the reason the system gave (no pipe, no
  // process, no thread for the output copier: a process that got as far as running is then killed and
  // reaped before Start returns).
  base::Error Start();
  // Whether Start succeeded.
  bool Started() const;
  pid_t Pid() const;

  // Waits until the process has ended and its output has been copied out, then reports how it ended:
  // success for exit status 0, else "exit status N" or "signal: <name>". Called by one task only.
  base::Error Wait();

  // A struct, not a Result: a process that is already gone is no failure of the signal, and callers tell
  // the two apart.
  struct SignalResult {
    bool finished = false;  // the process has already been reaped (or is gone)
    base::Error err;        // any other failure of the signal
  };
  SignalResult Signal(int sig);

  // Whether Wait has reaped the process.
  bool Finished() const;

 private:
  struct Copy;

  std::string program_;
  std::vector<std::string> args_;
  OutputFn output_;
  std::shared_ptr<Copy> copy_;

  mutable std::mutex mu_;
  bool started_ = false;
  bool reaped_ = false;
  pid_t pid_ = -1;
};

// The executable a program name stands for: a name with "/" as it is, else the first regular file with an
// execute bit in the directories of PATH.
base::Result<std::string> LookPath(const std::string& name);

}  // namespace orvidel::vpn
