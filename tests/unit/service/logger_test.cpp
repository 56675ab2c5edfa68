/*
 * Checks the two service loggers. TerminalLogger writes level-prefixed, time-stamped lines to a
 * descriptor, read back here through a pipe. SyslogLogger sends one record per message as a
 * datagram to a Unix socket path, standing in for the log daemon through Receiver. SyslogRecord
 * builds the record text: priority, a month-day-time stamp, then tag[pid]. The syslog tests also
 * show the logger dialing again once when the daemon's socket is replaced, and returning the
 * connect error when it is gone.
 */
#include "service/logger.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "support/support.h"

using orvidel::service::SyslogLogger;
using orvidel::service::SyslogRecord;
using orvidel::service::TerminalLogger;

namespace {

// A system log daemon stand-in: a datagram socket bound at a path.
class Receiver {
 public:
  // Any stale socket file is unlinked before binding. The path is copied short enough to leave the
  // terminating zero of sun_path.
  explicit Receiver(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  // Unlinking on destruction lets a new Receiver bind the same path, as the reconnect test needs.
  ~Receiver() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next record, or empty when none comes within the generous limit.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    // poll waits up to 10000 ms. A timeout or error yields an empty string, which fails the later
    // match instead of hanging.
    if (::poll(&p, 1, 10000) != 1) return "";
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_;
};

// A single read takes what the pipe holds; each test reads right after one logger call.
std::string ReadPipe(int fd) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

}  // namespace

// Each level writes its letter prefix, an HH:MM:SS time and the message. A message already ending
// in a newline gets no second one.
TEST(ServiceLogger, TerminalLinesCarryLevelAndTime) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  TerminalLogger l(p[1]);
  struct Case {
    // A pointer to member function lets one loop check all three levels.
    orvidel::base::Error (TerminalLogger::*fn)(std::string_view);
    const char* prefix;
  } cases[] = {
      {&TerminalLogger::Info, "I: "}, {&TerminalLogger::Warning, "W: "}, {&TerminalLogger::Error, "E: "}};
  for (const auto& c : cases) {
    EXPECT_FALSE((l.*c.fn)("Writing logs to /var/log/kestrovan/orvidel.log"));
    std::string line = ReadPipe(p[0]);
    EXPECT_TRUE(std::regex_match(
        line, std::regex(std::string(c.prefix) +
                         R"(\d\d:\d\d:\d\d Writing logs to /var/log/kestrovan/orvidel\.log\n)")))
        << line;
  }
  EXPECT_FALSE(l.Info("ends with its own newline\n"));
  // Offset 12 skips the three-character prefix, the eight-character time and one space.
  EXPECT_EQ(ReadPipe(p[0]).substr(12), "ends with its own newline\n");
  ::close(p[0]);
  ::close(p[1]);
}

TEST(ServiceLogger, SyslogRecordForm) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, with tm_isdst -1 letting it decide daylight saving.
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // Single-digit days are padded with a space to width two ("Mar  5" versus "Mar 15"). A newline
  // is added only when the message lacks one, so even an empty message ends with ": \n".
  EXPECT_EQ(SyslogRecord(6, t, "orvidel", 4321, "Writing logs to /x"),
            "<6>Mar  5 07:08:09 orvidel[4321]: Writing logs to /x\n");
  EXPECT_EQ(SyslogRecord(3, t, "orvidel", 1, "line\n"), "<3>Mar  5 07:08:09 orvidel[1]: line\n");
  tm.tm_mday = 15;
  t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(SyslogRecord(4, t, "orvidel", 1, ""), "<4>Mar 15 07:08:09 orvidel[1]: \n");
}

TEST(ServiceLogger, SyslogSendsOneRecordPerMessageWithItsSeverity) {
  orvidel::testing::TempDir dir;
  const std::string sock = dir / "log";
  Receiver rx(sock);
  auto l = SyslogLogger::Dial(sock, "orvidel");
  ASSERT_TRUE(l.ok()) << l.error().message();
  // The brackets are escaped because this text is spliced into a regular expression.
  const std::string tail = " orvidel\\[" + std::to_string(::getpid()) + "\\]: ";
  struct Case {
    orvidel::base::Error (SyslogLogger::*fn)(std::string_view);
    const char* pri;
  } cases[] = {{&SyslogLogger::Error, "<3>"}, {&SyslogLogger::Warning, "<4>"}, {&SyslogLogger::Info, "<6>"}};
  for (const auto& c : cases) {
    EXPECT_FALSE(((**l).*c.fn)("Connecting to server at https://example.test"));
    std::string rec = rx.Next();
    EXPECT_TRUE(
        std::regex_match(rec, std::regex(std::string(c.pri) + R"([A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d)" +
                                         tail + R"(Connecting to server at https://example\.test\n)")))
        << rec;
  }
}

// After the socket is replaced, the next message reaches the new receiver through one fresh
// connect. With no socket at all, that single retry fails and its error is returned.
TEST(ServiceLogger, SyslogReconnectsOnceWhenTheDaemonRestarts) {
  orvidel::testing::TempDir dir;
  const std::string sock = dir / "log";
  auto rx = std::make_unique<Receiver>(sock);
  auto l = SyslogLogger::Dial(sock, "orvidel");
  ASSERT_TRUE(l.ok());
  EXPECT_FALSE((*l)->Info("before"));
  EXPECT_NE(rx->Next().find("before"), std::string::npos);

  rx.reset();
  rx = std::make_unique<Receiver>(sock);  // a new socket at the same path
  EXPECT_FALSE((*l)->Info("after"));
  EXPECT_NE(rx->Next().find("after"), std::string::npos);

  rx.reset();  // gone for good: the one retry fails too, and the failure is returned
  auto e = (*l)->Warning("lost");
  EXPECT_EQ(e.message(), "connect " + sock + ": no such file or directory");
}

// Dial fails at once when nothing is bound at the path.
TEST(ServiceLogger, SyslogWithoutDaemonCannotBeObtained) {
  orvidel::testing::TempDir dir;
  auto l = SyslogLogger::Dial(dir / "log", "orvidel");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "connect " + (dir / "log") + ": no such file or directory");
}
