#include "base/spawn.h"

#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "base/exit.h"
#include "base/oserror.h"
#include "base/panic.h"

namespace orvidel::base {

namespace {

struct TaskGlobals {
  std::mutex mu;
  std::optional<Logger> log;
  std::function<int(std::string_view)> fault;
};

TaskGlobals& Globals() {
  static auto* g = new TaskGlobals();  // never destroyed: tasks may log while the process ends
  return *g;
}

struct Task {
  std::string name;
  std::function<void()> fn;
};

void LogFailure(const std::string& line) noexcept {
  try {
    std::optional<Logger> log;
    {
      std::lock_guard lk(Globals().mu);
      log = Globals().log;
    }
    if (log) {
      log->Print(line);
    } else {
      StderrLog(line);
    }
  } catch (...) {
    // Out of memory even for the line: the task ends without it.
  }
}

// The top of every task: an abort ends the process, any other exception only the task.
void RunTask(const Task& t) {
  try {
    t.fn();
  } catch (const Panic& p) {
    // The message was written when the abort was raised; the stack helps whoever reads the log.
    StderrLog("panic: " + p.message() + "\n" + p.stack());
    ExitProcess(1);
  } catch (const abi::__forced_unwind&) {
    throw;  // a cancelled thread must finish unwinding
  } catch (const std::exception& e) {
    LogFailure("[task] " + t.name + " failed: " + e.what());
  } catch (...) {
    LogFailure("[task] " + t.name + " failed: unknown exception");
  }
}

void* TaskMain(void* arg) {
  std::unique_ptr<Task> t(static_cast<Task*>(arg));
  RunTask(*t);
  return nullptr;
}

int StartThread(Task* t) {
  {
    std::lock_guard lk(Globals().mu);
    if (Globals().fault) {
      if (int e = Globals().fault(t->name)) return e;
    }
  }
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) return rc;
  pthread_attr_setstacksize(&attr, kTaskStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &attr, TaskMain, t);
  pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace

Error Spawn(std::string_view name, std::function<void()> fn) {
  auto t = std::make_unique<Task>(Task{std::string(name), std::move(fn)});
  if (int rc = StartThread(t.get())) return Error("cannot start task " + t->name + ": " + ErrnoText(rc));
  (void)t.release();  // the task owns itself now
  return {};
}

void Spawn(std::function<void()> fn) {
  auto t = std::make_unique<Task>(Task{"task", std::move(fn)});
  if (int rc = StartThread(t.get())) {
    StderrLog("cannot start task: " + ErrnoText(rc));
    ExitProcess(1);
  }
  (void)t.release();
}

void SetTaskLog(const Logger& log) {
  std::lock_guard lk(Globals().mu);
  Globals().log = log;
}

void SetTaskStartFaultForTesting(std::function<int(std::string_view name)> fail) {
  std::lock_guard lk(Globals().mu);
  Globals().fault = std::move(fail);
}

}  // namespace orvidel::base
