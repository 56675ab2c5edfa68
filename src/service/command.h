#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orvidel::service {

// The path under which a command name is found on the search path (entries separated by ':', an empty
// entry meaning the working directory): the first regular file with an execute bit. A name with a slash
// is taken as it stands. Nothing when there is none.
std::optional<std::string> LookPath(const std::string& name, const std::string& search_path);

// Runs a command without a shell, standard input and output on /dev/null, and waits for it. The child
// starts with an empty signal mask, default signal dispositions and no descriptor from 3 up. Failures
// read "\"name\" failed: ..." (cannot start, or killed by a signal) or "exit status N".
base::Error RunCommand(const std::string& name, const std::vector<std::string>& args);

// The same, with the command's standard output collected and returned.
base::Result<std::string> RunCommandOutput(const std::string& name, const std::vector<std::string>& args);

}  // namespace orvidel::service
