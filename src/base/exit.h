#pragma once

namespace orvidel::base {

// Ends the process: flushes the C++ standard streams and every C stream, then _exit, so that no static
// destructor runs while other threads still use what it would destroy. The only way the process ends.
// The program log needs no flush here: the journal hands every write to its output at once.
[[noreturn]] void ExitProcess(int code);

}  // namespace orvidel::base
