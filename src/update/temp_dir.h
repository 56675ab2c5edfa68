#pragma once

#include <string>

#include "base/error.h"

namespace orvidel::update {

// The directory under which an update's temporary directory is made: TMPDIR, or /tmp when it is unset or
// empty.
std::string TempRoot();

// Makes a new directory under root named by the prefix and a random decimal number, with mode 0700 (the
// file-creation mask applies), and gives its path. Names already taken are passed over; the failure is the
// file system's ("mkdir <path>: ...").
base::Result<std::string> MakeTempDir(const std::string& root, const std::string& prefix);

// Removes the path and everything below it, without following symbolic links; a missing path is no failure.
base::Error RemoveAll(const std::string& path);

}  // namespace orvidel::update
