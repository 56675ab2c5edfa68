#pragma once

// The calls that name a path in what `strace -f -o FILE` wrote, as values: which call, the path, the open
// flags as a set of names and the mode. A test that asks whether a flag is among them holds however strace
// spells the rest for the traced process: a 32-bit process that the kernel runs itself shows O_LARGEFILE,
// a bit of its own in that ABI, where a 64-bit one (or an emulator making the calls for the program) shows
// nothing, and a call that another thread interrupts is written in two parts. Plain functions of text; any
// thread may call them.

#include <set>
#include <string>
#include <vector>

namespace orvidel::testing {

struct TracedCall {
  std::string name;             // "open", "openat", "mkdir" or "mkdirat"
  std::string path;             // as the program passed it, escapes undone
  std::set<std::string> flags;  // of an open call: "O_RDWR", "O_CREAT", ...; a bit without a name in hex
  int mode = -1;                // the mode argument; -1 when the call was made without one
};

// The open, openat, mkdir and mkdirat calls of the trace in the order written, each once, with or without
// the process id in front (-f); a call that another thread interrupted counts where it began. Lines of other
// calls and of signals or exits are left out.
std::vector<TracedCall> ReadTrace(const std::string& text);

}  // namespace orvidel::testing
