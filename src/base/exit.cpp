#include "base/exit.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace orvidel::base {

void ExitProcess(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace orvidel::base
