#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace orvidel::testing {

// A log writer that drops everything: for a journal whose output a test does not read.
class NullWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

// A log writer that keeps every line (without its date and time) and lets a test wait for lines.
// Setting ORVIDEL_TEST_LOG in the environment also copies each line to standard error.
class LogCapture : public base::Writer {
 public:
  LogCapture();
  base::Error Write(std::string_view data) override;

  std::vector<std::string> Lines() const;
  std::string Text() const;  // every line, each ended by "\n"
  // The number of lines that contain the text.
  std::size_t Count(std::string_view text) const;
  // The index of the first line at or after `from` that contains the text, or -1.
  long Find(std::string_view text, std::size_t from = 0) const;
  // Waits until a line at or after `from` contains the text; its index, or -1 after the time-out.
  long WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30),
               std::size_t from = 0) const;
  std::size_t Size() const;
  // Whether lines containing the parts appear in this order, from line `from` on.
  ::testing::AssertionResult InOrder(const std::vector<std::string>& parts, std::size_t from = 0) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool echo_ = false;
};

}  // namespace orvidel::testing
