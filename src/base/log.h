#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"

namespace orvidel::base {

// The local date and time as a log prefix: "2006/01/02 15:04:05 " (with the trailing blank).
std::string LogTimePrefix(std::chrono::system_clock::time_point t = WallNow());

// One line to standard error with the local date and time in front (a newline is added when missing),
// in a single write so that concurrent lines never mix.
void StderrLog(std::string_view message);

// Something that takes log text.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

// A writer over a descriptor it does not own.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override { return WriteAll(fd_, data); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A line logger: every line is the local date, the local time and the message, with a newline added when
// the message has none, handed to the writer in one Write. The logger and its copies write one line at a
// time, so lines from several threads never mix, even where the writer passes a long line on in pieces
// (a pipe takes at most its buffer at once). Any thread may log.
class Logger {
 public:
  explicit Logger(Writer& out) : out_(&out), mu_(std::make_shared<std::mutex>()) {}
  void Print(std::string_view message) const;
  // Writes the line and ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view message) const;
  Writer& writer() const { return *out_; }

 private:
  Writer* out_;
  std::shared_ptr<std::mutex> mu_;  // shared by the copies
};

}  // namespace orvidel::base
