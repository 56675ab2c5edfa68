#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvidel::vpn {

// Whether the file exists and holds at least one byte.
bool NonEmptyFile(const std::string& path);

// Writes the text as the whole file at path unless the file already holds exactly these bytes. A missing
// file is created with mode 0600; an existing one is rewritten in place and keeps its mode. Gives whether
// the file was written: false when it already held the text; a failure when reading or writing failed.
base::Result<bool> updateConfigFile(const std::string& path, std::string_view text);

}  // namespace orvidel::vpn
