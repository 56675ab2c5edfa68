/*
 * Formats service log lines and delivers them either to a terminal descriptor or as datagrams to
 * the local system log socket. TerminalLogger builds each line with the local time and writes it
 * whole under its mutex. SyslogLogger formats a record with SyslogRecord, sends it over a
 * connected Unix datagram socket, and reconnects once when a send fails.
 */
#include "service/logger.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/clock.h"
#include "base/log.h"
#include "base/oserror.h"

namespace orvidel::service {

base::Error TerminalLogger::Line(std::string_view prefix, std::string_view message) {
  std::time_t secs = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the local tm, so concurrent callers share no static buffer.
  localtime_r(&secs, &tm);
  char when[16];
  // "hh:mm:ss " is nine characters, e.g. 9:05:03 gives "09:05:03 ", well inside the 16 bytes.
  std::snprintf(when, sizeof when, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(prefix);
  line += when;
  line += message;
  if (line.back() != '\n') line += '\n';
  // The line is fully built before the lock, so the lock covers only the write and lines from
  // different threads do not interleave.
  std::lock_guard lk(mu_);
  // The terminal logger never fails: a line that its terminal refuses has nowhere else to go.
  (void)base::WriteAll(fd_, line);
  return {};
}

std::string SyslogRecord(int priority, std::chrono::system_clock::time_point t, std::string_view tag,
                         int64_t pid, std::string_view message) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char head[48];
  // Priority 6 at 9:05:03 on 5 January gives "<6>Jan  5 09:05:03 ", with the day right-aligned in
  // two columns.
  std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", priority, kMonths[tm.tm_mon % 12],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string rec = head;
  rec += tag;
  rec += '[' + std::to_string(pid) + "]: ";
  rec += message;
  if (message.empty() || message.back() != '\n') rec += '\n';
  return rec;
}

base::Result<std::shared_ptr<SyslogLogger>> SyslogLogger::Dial(std::string socket_path, std::string tag) {
  std::shared_ptr<SyslogLogger> l(new SyslogLogger(std::move(socket_path), std::move(tag)));
  std::lock_guard lk(l->mu_);
  if (auto e = l->Connect()) return e;
  return l;
}

SyslogLogger::~SyslogLogger() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error SyslogLogger::Connect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed, so a path shorter than sun_path keeps a terminating NUL; a path that
  // would fill it is refused.
  if (path_.size() >= sizeof addr.sun_path)
    return base::Error(base::PathErrorText("connect", path_, ENAMETOOLONG));
  path_.copy(addr.sun_path, path_.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error("socket: " + base::ErrnoText(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error(base::PathErrorText("connect", path_, e));
  }
  fd_ = fd;
  return {};
}

base::Error SyslogLogger::Send(int priority, std::string_view message) {
  std::string rec = SyslogRecord(priority, base::WallNow(), tag_, ::getpid(), message);
  std::lock_guard lk(mu_);
  auto send = [&]() -> base::Error {
    ssize_t n;
    do {
      n = ::send(fd_, rec.data(), rec.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Error(base::PathErrorText("send", path_, errno));
    return {};
  };
  // A daemon that restarted has a new socket at the same path: connect to it once and try again.
  if (fd_ >= 0 && !send()) return {};
  if (auto e = Connect()) return e;
  return send();
}

}  // namespace orvidel::service
