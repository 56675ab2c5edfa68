#pragma once

#include <functional>

namespace orvidel::base {

// Ends the process: runs the registered flushers (the journal), flushes the standard streams, then _exit.
// The only way the process ends, since other threads may still be running.
[[noreturn]] void ExitProcess(int code);

// Registers a function that ExitProcess runs first, in the order of registration.
void AtExitFlush(std::function<void()> flush);

}  // namespace orvidel::base
