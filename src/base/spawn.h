#pragma once

#include <cstddef>
#include <functional>

namespace orvidel::base {

// The stack of every task: small, so that many tasks fit in a 32-bit address space. Big buffers belong on
// the heap.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kTaskStackSize = 4 * 1024 * 1024;  // sanitizers need room for their redzones
#else
inline constexpr std::size_t kTaskStackSize = 256 * 1024;
#endif

// Starts fn as a detached task. The task inherits the blocked-signal mask of the caller (SIGTERM and SIGINT
// are blocked before any task exists). An abort or any other exception that escapes fn ends the process
// with exit status 1 after its message went to standard error.
void Spawn(std::function<void()> fn);

}  // namespace orvidel::base
