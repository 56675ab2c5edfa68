#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvidel::base {

// The file that exec would run for a command name: a name holding "/" stands for itself when it is an
// executable regular file; any other name is looked up in the directories of search_path (an empty entry
// meaning the working directory; an empty search path finds nothing).
std::optional<std::string> LookPath(const std::string& name, const std::string& search_path);

// A child's end in words: none for a clean exit, "exit status 1", "signal: killed".
Error ExitStatusError(int wait_status);

// Starts path with argv (its first element the program's name) as a clean child: standard input from
// /dev/null, stdout_fd and stderr_fd on 1 and 2 (/dev/null where -1), every descriptor from 3 up closed, an
// empty signal mask and default dispositions, so that nothing of ours (the blocked stop signals, the store
// file, sockets) lives on in it. Gives the pid, or the error number of a failed start, also of a set-up
// step that failed (callers word the failure themselves, each with its own operation and path).
struct SpawnResult {
  pid_t pid = -1;
  int err = 0;
};
SpawnResult SpawnClean(const std::string& path, const std::vector<std::string>& argv, int stdout_fd,
                       int stderr_fd);

}  // namespace orvidel::base
