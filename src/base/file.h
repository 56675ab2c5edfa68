#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace orvidel::base {

// The whole contents of a file. Failures read "open <path>: ..." or "read <path>: ..."; a file that holds
// more than `limit` bytes fails with "read <path>: larger than <limit> bytes" once that much has been read,
// so that a file of any size costs at most the limit in memory.
Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit = SIZE_MAX);

}  // namespace orvidel::base
