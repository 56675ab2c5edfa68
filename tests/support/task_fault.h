#pragma once

// A process out of threads, for the tasks of one name: what a flood of connections, a tight RLIMIT_NPROC
// or a machine out of process ids makes of a task start.

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "base/spawn.h"

namespace orvidel::testing {

// Until the object goes, every task start with this name fails as a process out of threads sees it
// (EAGAIN). Only one at a time, and not while another test's tasks are being started.
class TaskStartsFail {
 public:
  explicit TaskStartsFail(std::string name) {
    base::SetTaskStartFaultForTesting(
        [name = std::move(name)](std::string_view n) { return n == name ? EAGAIN : 0; });
  }
  ~TaskStartsFail() { base::SetTaskStartFaultForTesting(nullptr); }
  TaskStartsFail(const TaskStartsFail&) = delete;
  TaskStartsFail& operator=(const TaskStartsFail&) = delete;
};

}  // namespace orvidel::testing
