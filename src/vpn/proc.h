#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvidel::vpn {

// What the process list says about one process id. `proc` is the mount point of the process list.
struct ProcessInfo {
  int64_t pid = 0;
  std::string name;  // the kernel's short name, from the stat record
};

// Nothing when no such process exists (a process id that no process can have counts as none); a failure
// when the entry exists but cannot be examined or its stat record cannot be read or parsed.
base::Result<std::optional<ProcessInfo>> FindProcess(int64_t pid, const std::string& proc = "/proc");

// The process's arguments as the kernel holds them (argument 0 first).
base::Result<std::vector<std::string>> ProcessArguments(int64_t pid, const std::string& proc = "/proc");

}  // namespace orvidel::vpn
