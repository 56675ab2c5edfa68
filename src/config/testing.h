#pragma once

// For tests only: runs the settings as a freshly started process would, with inputs chosen by the test,
// in-process and as often as needed. Production code never includes this header.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvidel::config::testing {

struct Inputs {
  std::vector<std::string> args{"orvidel"};  // the first is the program path as invoked
  std::map<std::string, std::string> env;    // the whole environment
  uid_t euid = 1000;
  // The host name the system reports; a failure stands for a failed query.
  base::Result<std::string> hostname = std::string("testhost");
  std::string debug = "false";
  std::string static_files = "embed";
  std::string version = "1.1.0";
  // Called where the process would end (version, help, a bad command line); it should throw. Unset, the
  // process really ends.
  std::function<void(int)> exit;
};

// Puts the settings back to the state of a process that has just started: every record as built (no
// values, the defaults that file resolution replaced restored), the parsed command line forgotten, the
// warnings and the directory lists empty; then works out the process-wide values from the inputs, as
// ProcessStart does. Initialize is not run. No other thread may use the settings meanwhile.
void Restart(const Inputs& inputs);

// Thrown by ThrowingExit(): the process would have ended with this status.
struct ExitCalled {
  int code;
};
// An exit hook that throws ExitCalled.
std::function<void(int)> ThrowingExit();

}  // namespace orvidel::config::testing
