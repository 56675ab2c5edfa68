/*
 * Flushes all C streams, then ends the process through _exit.
 */
#include "base/exit.h"

#include <unistd.h>

#include <cstdio>

namespace orvidel::base {

void ExitProcess(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace orvidel::base
