#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "service/definitions.h"
#include "service/detect.h"
#include "service/logger.h"

namespace orvidel::service {

class Service;

// What the runner drives: the program object.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual base::Error Start(Service& s) = 0;
  virtual base::Error Stop(Service& s) = 0;
};

struct Options {
  // The path written into service definitions; when empty, the running executable at the time New runs.
  std::string executable;
  // What detection looks at; the running system when unset.
  std::optional<SystemView> view;
  // Takes this platform instead of detecting one.
  std::optional<std::string> platform;
  // The system log daemon's local socket.
  std::string log_socket = "/dev/log";
};

// The program as a system service: the init system found at start, whether the program runs in a terminal,
// the service logger, the one-shot service actions and the runner.
class Service {
 public:
  // Detects the platform and the interactive state once. Fails when the description has no name.
  static base::Result<std::shared_ptr<Service>> New(Description d, Options o = {});

  // "linux-systemd", "linux-upstart", "linux-openrc" or "unix-systemv"; empty when none was found.
  const std::string& Platform() const { return platform_; }
  bool Interactive() const { return interactive_; }
  // The display name, or the name when there is none.
  std::string String() const { return desc_.display_name.empty() ? desc_.name : desc_.display_name; }
  const Description& description() const { return desc_; }
  const std::string& executable() const { return exe_; }

  // A terminal logger when interactive, else one on the system log (a failure when it cannot be reached).
  base::Result<std::shared_ptr<service::ServiceLogger>> Logger() const;

  // "start", "stop", "restart", "install" or "uninstall"; a failure reads "Failed to <action> <service>:
  // ...".
  base::Error Control(std::string_view action);

  // Calls Start, waits for SIGTERM or SIGINT, calls Stop, and returns the first failure; a Start or Stop
  // that throws (other than an abort) fails with the exception's text. The two signals must be blocked in
  // every thread (at the top of main) so that only this wait takes them; later ones stay pending and
  // change nothing.
  base::Error Run(Receiver& r);

 private:
  Service() = default;
  base::Error Act(std::string_view action);
  base::Error Call(Receiver& r, base::Error (Receiver::*step)(Service&));

  Description desc_;
  std::string exe_;
  std::string platform_;
  bool interactive_ = true;
  std::string log_socket_;
};

}  // namespace orvidel::service
