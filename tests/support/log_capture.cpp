/*
 * Splits each written chunk into lines without the timestamp prefix and keeps them in one vector
 * under one mutex; every query takes that mutex, and Write wakes any WaitFor through the condition
 * variable.
 */
#include "support/log_capture.h"

#include <cstdlib>

#include "base/file.h"

namespace orvidel::testing {

namespace {
// "2006/01/02 15:04:05 " in front of every logged line.
std::string_view StripPrefix(std::string_view line) {
  // Only the separator positions of a "YYYY/MM/DD HH:MM:SS " prefix are checked, not the digits; a
  // line shorter than 20 characters is kept whole.
  if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
      line[16] == ':' && line[19] == ' ') {
    line.remove_prefix(20);
  }
  return line;
}
}  // namespace

LogCapture::LogCapture() : echo_(std::getenv("ORVIDEL_TEST_LOG") != nullptr) {}

base::Error LogCapture::Write(std::string_view data) {
  if (echo_) (void)base::WriteAll(2, data);
  std::lock_guard lk(mu_);
  // Nothing is buffered across calls, so a line split over two writes becomes two lines; a chunk
  // ending in "\n" adds no empty line because the loop stops once data is empty.
  while (!data.empty()) {
    std::size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    lines_.emplace_back(StripPrefix(line));
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  cv_.notify_all();
  return {};
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::string LogCapture::Text() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

std::size_t LogCapture::Count(std::string_view text) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

long LogCapture::Find(std::string_view text, std::size_t from) const {
  std::lock_guard lk(mu_);
  for (std::size_t i = from; i < lines_.size(); ++i) {
    if (lines_[i].find(text) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

long LogCapture::WaitFor(std::string_view text, std::chrono::milliseconds timeout, std::size_t from) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  std::size_t i = from;
  while (true) {
    for (; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return static_cast<long>(i);
    }
    // A spurious wake-up just rescans from i; on a time-out one last scan catches lines added
    // before the lock was taken back.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
      for (; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) return static_cast<long>(i);
      }
      return -1;
    }
  }
}

std::size_t LogCapture::Size() const {
  std::lock_guard lk(mu_);
  return lines_.size();
}

::testing::AssertionResult LogCapture::InOrder(const std::vector<std::string>& parts,
                                               std::size_t from) const {
  // Each part is searched from the line after the previous match, so two parts never match the
  // same line.
  long at = static_cast<long>(from);
  for (const auto& p : parts) {
    long found = Find(p, static_cast<std::size_t>(at));
    if (found < 0) return ::testing::AssertionFailure() << "missing in order: " << p;
    at = found + 1;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace orvidel::testing
