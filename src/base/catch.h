#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/panic.h"

namespace orvidel::base {

// Runs fn and gives what escaped it as an exception as a failure: the exception's text (a system call that
// failed, memory that ran out, a JSON value of another kind than expected), or "unknown exception". For a
// function that gives a failure value itself, that failure when nothing escaped. The outermost frame of a
// task that serves a peer uses it, so that one connection, message or request that fails is an error of
// that one step and never ends the process. An abort (Panic) passes through: by the rule of aborts it ends
// the process at the task's top level.
template <class F>
Error Catch(F&& fn) {
  try {
    if constexpr (std::is_same_v<std::invoke_result_t<F>, Error>) {
      return std::forward<F>(fn)();
    } else {
      std::forward<F>(fn)();
      return {};
    }
  } catch (const Panic&) {
    throw;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

}  // namespace orvidel::base
