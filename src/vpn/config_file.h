#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvidel::vpn {

// Whether the configuration file was written, and why not.
struct ConfigUpdate {
  bool changed = false;
  base::Error err;
};

// Whether the file exists and holds at least one byte.
bool NonEmptyFile(const std::string& path);

// Writes the text as the whole file at path unless the file already holds exactly these bytes. A missing
// file is created with mode 0600; an existing one is rewritten in place and keeps its mode.
ConfigUpdate updateConfigFile(const std::string& path, std::string_view text);

}  // namespace orvidel::vpn
