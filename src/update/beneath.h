#pragma once

#include <string_view>

#include "base/unique_fd.h"

// Opening a directory below another one without ever leaving it. Symbolic links on the way are followed
// as long as they stay below the top directory; a link with an absolute target, or one whose ".." climbs
// above the top, is refused, and so is a ".." of the path itself that would. The kernel does this itself
// with openat2 and RESOLVE_BENEATH (Linux 5.6 and later); where it lacks that call (an older kernel, the
// user-mode emulator that runs the 32-bit build on some machines, or a sandbox that filters it), our own
// walk does the same one element at a time, opening each without following links and reading each link
// by hand; like the kernel it needs the right to search each directory it passes and to read only the last.
// Both take the same decisions; the choice is a parameter so that tests run each.
//
// Safe to call from any thread; nothing is shared but the memory of a kernel that lacks openat2.
namespace orvidel::update {

enum class Resolver {
  kKernel,  // openat2, or our own walk where the kernel does not know it
  kOwn,     // our own walk always
};

struct OpenedDir {
  base::UniqueFd fd;  // the directory, opened for reading and close-on-exec; not ok on failure
  // The error number on failure: ENOENT, ENOTDIR, EACCES and the like as an open gives them, and ELOOP
  // for a link that may not be followed (one that leads out, or too many in a row), as a no-follow open
  // of a link gives it.
  int err = 0;
};

// The directory at rel (relative; "" and "." name top itself) below the directory open at top.
OpenedDir OpenDirBeneath(int top, std::string_view rel, Resolver how = Resolver::kKernel);

}  // namespace orvidel::update
