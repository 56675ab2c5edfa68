#pragma once

#include <exception>
#include <string>

namespace orvidel::base {

// An abort: a programming error, or a console handler that cannot serve. It carries its message and the
// stack captured where it was thrown. The console's recovery layer catches it inside a request; every
// other task's top level ends the process with it.
class Panic : public std::exception {
 public:
  Panic(std::string message, std::string stack) : msg_(std::move(message)), stack_(std::move(stack)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& message() const { return msg_; }
  const std::string& stack() const { return stack_; }

 private:
  std::string msg_;
  std::string stack_;
};

// Writes the message to standard error with date and time, then throws Panic.
[[noreturn]] void Abort(const std::string& message);
// Throws Panic without writing anything first (for aborts whose operation names no message).
[[noreturn]] void AbortQuiet(const std::string& message);
// The current stack, one frame a line.
std::string CaptureStack();

}  // namespace orvidel::base
