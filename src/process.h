#pragma once

#include <string>

#include "base/error.h"

namespace orvidel {

// Reads the path of the running executable once, at the very start, before an update can move the file
// aside.
void RecordExecutable();
const std::string& ExecutablePath();

// Replaces the running process by a fresh run of the executable recorded at start, with the same arguments
// and the current environment, keeping the process id. Returns only when that is not possible. Descriptors
// from 3 up are marked close-on-exec first (not closed: a failed replacement keeps working).
base::Error RestartProcess();

}  // namespace orvidel
