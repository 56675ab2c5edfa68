#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

// Whether a program file starts as this agent: the check that an update makes before it counts as done,
// on the file that the restart after it will run.
namespace orvidel::update {

// Long enough for a loaded machine that runs the program through an emulator (see scripts/with-i386.sh).
inline constexpr std::chrono::seconds kStartLimit{30};

// Runs path with "--version" as a clean child (standard input from /dev/null, standard error dropped, no
// inherited descriptor, an empty signal mask and default dispositions) and expects it to print a line
// that begins with "Kestrovan Agent " and to exit with status 0 within the limit; a child still running
// then is killed. The start goes through execve as the restart's does, so a kernel's binfmt_misc
// emulator runs it the same way. Failures read "fork/exec <path>: permission denied",
// "<path> --version: exit status 127", "<path> --version: no answer within 30s" or
// "<path> --version: printed \"...\"". Blocks the caller for at most the limit (and the reaping of a
// killed child); may be called from any thread.
base::Error CheckProgramStarts(const std::string& path, std::chrono::milliseconds limit = kStartLimit);

}  // namespace orvidel::update
