#include "base/exit.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

namespace orvidel::base {

namespace {
std::mutex& FlushMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::function<void()>>& Flushers() {
  static auto* f = new std::vector<std::function<void()>>();
  return *f;
}
}  // namespace

void AtExitFlush(std::function<void()> flush) {
  std::lock_guard g(FlushMu());
  Flushers().push_back(std::move(flush));
}

void ExitProcess(int code) {
  std::vector<std::function<void()>> fs;
  {
    std::lock_guard g(FlushMu());
    fs = Flushers();
  }
  for (auto& f : fs) {
    try {
      f();
    } catch (...) {
    }
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace orvidel::base
