#include "base/log.h"

#include <ctime>

#include "base/exit.h"
#include "base/file.h"

namespace orvidel::base {

std::string LogTimePrefix(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

static std::string Line(std::string_view message) {
  std::string line = LogTimePrefix();
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void StderrLog(std::string_view message) {
  // The last resort: a line that standard error refuses has nowhere else to go.
  (void)WriteAll(2, Line(message));
}

void Logger::Print(std::string_view message) const {
  const std::string line = Line(message);
  std::lock_guard lk(*mu_);
  // A failed log write has nowhere to be reported but the log itself.
  (void)out_->Write(line);
}

void Logger::Fatal(std::string_view message) const {
  Print(message);
  ExitProcess(1);
}

}  // namespace orvidel::base
