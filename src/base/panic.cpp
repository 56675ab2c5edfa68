/*
 * Captures the call stack as text and throws it inside a Panic, with or without first logging the
 * message.
 */
#include "base/panic.h"

#include <execinfo.h>

#include <cstdlib>

#include "base/log.h"

namespace orvidel::base {

std::string CaptureStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    // When the symbol names cannot be had, each frame prints as "?".
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

void Abort(const std::string& message) {
  StderrLog(message);
  throw Panic(message, CaptureStack());
}

void AbortQuiet(const std::string& message) {
  throw Panic(message, CaptureStack());
}

}  // namespace orvidel::base
