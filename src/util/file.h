#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orvidel::util {

// The last n lines of a text file, in file order. Lines end at line feeds and lose a carriage return before
// them; a file that ends with a line feed gives an empty last line, which counts among the n. The file is
// read backwards in 1024-byte chunks, so a large file costs little; a line of about 1 MiB or more fails the
// whole call with "line too long".
base::Result<std::vector<std::string>> TailFile(const std::string& path, int n);

// Whether a path exists, following symbolic links. Only "no such file or directory" counts as absent: a
// path that cannot be looked at (permission denied, a component that is no directory) may well exist.
bool PathExists(const std::string& path);

}  // namespace orvidel::util
