#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvidel::service {

// The service logger: start-up and service events, to the terminal or to the system log.
class ServiceLogger {
 public:
  virtual ~ServiceLogger() = default;
  virtual base::Error Error(std::string_view message) = 0;
  virtual base::Error Warning(std::string_view message) = 0;
  virtual base::Error Info(std::string_view message) = 0;
};

// Lines on a terminal: "I: ", "W: " or "E: ", the local time, a blank, the message. Never fails.
class TerminalLogger final : public ServiceLogger {
 public:
  explicit TerminalLogger(int fd = 2) : fd_(fd) {}
  base::Error Error(std::string_view message) override { return Line("E: ", message); }
  base::Error Warning(std::string_view message) override { return Line("W: ", message); }
  base::Error Info(std::string_view message) override { return Line("I: ", message); }

 private:
  base::Error Line(std::string_view prefix, std::string_view message);
  std::mutex mu_;
  int fd_;
};

// Records to the local system log daemon, one datagram each, in the traditional local form, facility 0.
class SyslogLogger final : public ServiceLogger {
 public:
  // Connects to the daemon's socket; a failure when it cannot be reached.
  static base::Result<std::shared_ptr<SyslogLogger>> Dial(std::string socket_path, std::string tag);
  ~SyslogLogger() override;

  base::Error Error(std::string_view message) override { return Send(3, message); }
  base::Error Warning(std::string_view message) override { return Send(4, message); }
  base::Error Info(std::string_view message) override { return Send(6, message); }

 private:
  SyslogLogger(std::string socket_path, std::string tag)
      : path_(std::move(socket_path)), tag_(std::move(tag)) {}
  base::Error Connect();
  base::Error Send(int priority, std::string_view message);

  std::mutex mu_;
  std::string path_;
  std::string tag_;
  int fd_ = -1;
};

// "<PRI>Mmm dd hh:mm:ss tag[pid]: message" with the day padded by a blank and a newline added when the
// message has none.
std::string SyslogRecord(int priority, std::chrono::system_clock::time_point t, std::string_view tag,
                         int64_t pid, std::string_view message);

}  // namespace orvidel::service
