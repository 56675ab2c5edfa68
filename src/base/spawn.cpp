#include "base/spawn.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <memory>

#include "base/exit.h"
#include "base/log.h"
#include "base/panic.h"

namespace orvidel::base {

namespace {

// The top-level rule of every task: an abort or any other exception ends the process.
void RunTask(const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const Panic& p) {
    // The message was written when the abort was raised; the stack helps whoever reads the log.
    StderrLog("panic: " + p.message() + "\n" + p.stack());
    ExitProcess(1);
  } catch (const std::exception& e) {
    StderrLog(std::string("panic: ") + e.what());
    ExitProcess(1);
  } catch (...) {
    StderrLog("panic: unknown exception");
    ExitProcess(1);
  }
}

void* TaskMain(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  RunTask(*fn);
  return nullptr;
}
}  // namespace

void Spawn(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kTaskStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &attr, TaskMain, heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap;
    StderrLog(std::string("cannot start task: ") + std::strerror(rc));
    ExitProcess(1);
  }
}

}  // namespace orvidel::base
