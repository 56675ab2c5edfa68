#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace orvidel::testing {

// Runs the current test once more in a child process and makes the child's result this test's: the test
// executable with a filter for this one test, started through `wrapper` (a command that ends by running the
// program and arguments it is given; empty for none), with `env` added to this process's environment and
// `marker` set to "1". Returns true in the child (where `marker` is set), and false here once the child
// has ended: the caller then returns at once.
bool InChildRun(const std::string& marker, const std::map<std::string, std::string>& env,
                const std::vector<std::string>& wrapper, std::chrono::seconds timeout);

}  // namespace orvidel::testing
