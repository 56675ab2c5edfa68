#pragma once

#include <string>

#include "base/error.h"

namespace orvidel::base {

// The whole contents of a file. Failures read "open <path>: ..." or "read <path>: ...".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace orvidel::base
