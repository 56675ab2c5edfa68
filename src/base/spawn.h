#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace orvidel::base {

// The stack of every task: small, so that many tasks fit in a 32-bit address space. Big buffers belong on
// the heap.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kTaskStackSize = 4 * 1024 * 1024;  // sanitizers need room for their redzones
#else
inline constexpr std::size_t kTaskStackSize = 256 * 1024;
#endif

// Starts fn as a detached task. The task inherits the blocked-signal mask of the caller (SIGTERM and SIGINT
// are blocked before any task exists). Any task may call it.
//
// When the system cannot make another thread (too many processes or threads, no memory), fn is not run and
// is destroyed in the caller's task, and the failure comes back as "cannot start task <name>: <why>"; the
// caller handles it as a failure of the step that needed the task.
//
// At the top of the task:
// - an abort (base::Panic, a programming error) ends the process with exit status 1 after its message and
//   stack went to standard error;
// - any other exception ends this task alone, with the line "[task] <name> failed: <what>" in the task log
//   (below). Each task handles the failures of its own steps before they get here; this is the last
//   resort, so whatever a task leaves others waiting on must be released by its destructors (a loop closes
//   its channels in a guard), not by code after the point that threw.
[[nodiscard]] Error Spawn(std::string_view name, std::function<void()> fn);

// The same for callers that cannot hear of a task that did not start: the failure ends the process with
// exit status 1 after its line went to standard error, since a partner of the missing task could otherwise
// wait for it for good. A failed task is logged as "[task] task failed: <what>".
void Spawn(std::function<void()> fn);

// Where the line of a task that failed goes: the program log, given once by the entry before tasks exist.
// Until then (and in tests that give none) the line goes to standard error with date and time.
void SetTaskLog(const Logger& log);

// For tests: each thread creation first asks `fail` with the task's name; a non-zero error number makes
// that start fail with it. An empty function ends the seam. Not for use while tasks are being started
// elsewhere in the process.
void SetTaskStartFaultForTesting(std::function<int(std::string_view name)> fail);

}  // namespace orvidel::base
