#pragma once

#include <chrono>

namespace orvidel::testing {

// Gives the running test a network of its own, so that fixed ports (such as OpenVPN's management port)
// never clash between tests running at the same time. In the normal run it runs this one test again in a
// child process inside a new network namespace with its loopback up, records that run's result as this
// test's result, and returns false: the caller returns at once. Inside the namespace it returns true.
// Needs the right to make namespaces (CI runs as root).
bool InOwnNetworkNamespace(std::chrono::seconds timeout = std::chrono::seconds(180));

}  // namespace orvidel::testing
