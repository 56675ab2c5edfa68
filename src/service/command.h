#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/error.h"

namespace orvidel::service {

using base::LookPath;

// Runs a command without a shell, standard input and output on /dev/null, and waits for it. The child
// starts with an empty signal mask, default signal dispositions and no descriptor from 3 up. Failures
// read "\"name\" failed: ..." (cannot start, or killed by a signal) or "exit status N".
base::Error RunCommand(const std::string& name, const std::vector<std::string>& args);

// The same, with the command's standard output collected and returned.
base::Result<std::string> RunCommandOutput(const std::string& name, const std::vector<std::string>& args);

}  // namespace orvidel::service
