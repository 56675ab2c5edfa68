#pragma once

namespace orvidel::base {

// Ends the process: flushes every C stream (which also holds what the C++ standard streams took, as they
// write through the C streams unless told otherwise), then _exit, so that no static destructor runs while
// other threads still use what it would destroy. The only way the process ends.
// The program log needs no flush here: the journal hands every write to its output at once.
[[noreturn]] void ExitProcess(int code);

}  // namespace orvidel::base
