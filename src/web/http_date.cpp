#include "web/http_date.h"

#include <ctime>

namespace orvidel::web {

std::string HttpDate(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string HttpDate() {
  // Formatted once a second per task: the benchmark's answers all carry it.
  thread_local long long last = -1;
  thread_local std::string text;
  long long now = static_cast<long long>(std::time(nullptr));
  if (now != last) {
    last = now;
    text = HttpDate(now);
  }
  return text;
}

}  // namespace orvidel::web
