/*
 * Installs, removes, starts and stops the program as a service on the init system chosen at
 * creation, and runs it until a stop signal. Service::New fixes the description, executable path,
 * platform and interactive flag once. Control checks an action and hands it to one of four
 * per-platform functions, which write definition files built by definitions.h and run the
 * platform's command-line tools. Run drives a Receiver's Start and Stop around a blocking wait for
 * SIGTERM or SIGINT.
 */
#include "service/service.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/oserror.h"
#include "base/panic.h"
#include "service/command.h"

namespace orvidel::service {

namespace {

base::Result<std::string> RunningExecutable() {
  std::vector<char> buf(4096);
  for (;;) {
    // readlink adds no NUL and truncates silently, so a result that fills the buffer may be cut
    // short; the buffer doubles (4096, 8192, ...) until the link fits with room to spare.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Error(base::PathErrorText("readlink", "/proc/self/exe", errno));
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Writes a definition file that has its final mode from the moment it exists: never wider than it ends,
// and a script is exactly 0755 whatever the file-creation mask.
base::Error WriteDefinition(const std::string& path, const std::string& text, mode_t mode, bool exact) {
  // The mode given to open is narrowed by the file-creation mask, so the new file is never wider
  // than mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Error(base::PathErrorText("open", path, errno));
  // fchmod is not narrowed by the mask, so a script gets exactly mode before any content is
  // written.
  if (exact && ::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error(base::PathErrorText("chmod", path, e));
  }
  if (auto e = base::WriteAll(fd, text)) {
    ::close(fd);
    return base::Error("write " + path + ": " + e.message());
  }
  if (::close(fd) != 0) return base::Error(base::PathErrorText("close", path, errno));
  return {};
}

base::Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Error(base::PathErrorText("remove", path, errno));
  return {};
}

base::Error RefuseExisting(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return base::Error("Init already exists: " + path);
  return {};
}

void Pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

base::Error Systemd(std::string_view action, const Description& d, const std::string& exe) {
  const std::string unit = d.name + ".service";
  const std::string path = "/etc/systemd/system/" + unit;
  if (action == "install") {
    if (auto e = RefuseExisting(path)) return e;
    // Installation stops at the first failing step and leaves the earlier ones in place, e.g. a
    // unit file stays written when enable fails.
    if (auto e = WriteDefinition(path, SystemdUnit(d, exe), 0644, false)) return e;
    if (auto e = RunCommand("systemctl", {"enable", unit})) return e;
    return RunCommand("systemctl", {"daemon-reload"});
  }
  if (action == "uninstall") {
    // The unit is disabled before its file goes; when disable fails the file stays.
    if (auto e = RunCommand("systemctl", {"disable", unit})) return e;
    return Remove(path);
  }
  return RunCommand("systemctl", {std::string(action), unit});
}

base::Error Upstart(std::string_view action, const Description& d, const std::string& exe) {
  const std::string path = "/etc/init/" + d.name + ".conf";
  if (action == "install") {
    if (auto e = RefuseExisting(path)) return e;
    std::optional<std::array<int, 3>> version;
    // The version is read only at install; when initctl cannot run or its output cannot be read,
    // version stays empty and UpstartKillsWithInt decides for an unknown version.
    if (auto out = RunCommandOutput("/sbin/initctl", {"--version"}); out.ok()) version = UpstartVersion(*out);
    return WriteDefinition(path, UpstartJob(d, exe, UpstartKillsWithInt(version)), 0644, false);
  }
  if (action == "uninstall") return Remove(path);
  return RunCommand("initctl", {std::string(action), d.name});
}

base::Error OpenRC(std::string_view action, const Description& d, const std::string& exe) {
  const std::string path = "/etc/init.d/" + d.name;
  if (action == "install") {
    if (auto e = RefuseExisting(path)) return e;
    if (auto e = WriteDefinition(path, OpenRCScript(d, exe), 0755, true)) return e;
    return RunCommand("rc-update", {"add", d.name});
  }
  if (action == "uninstall") {
    if (auto e = Remove(path)) return e;
    return RunCommand("rc-update", {"delete", d.name});
  }
  if (action == "restart") {
    // A restart runs as stop, a 50 ms pause, then start; a failing stop returns before start is
    // tried.
    if (auto e = RunCommand("rc-service", {d.name, "stop"})) return e;
    Pause();
    return RunCommand("rc-service", {d.name, "start"});
  }
  return RunCommand("rc-service", {d.name, std::string(action)});
}

base::Error SysV(std::string_view action, const Description& d, const std::string& exe) {
  const std::string path = "/etc/init.d/" + d.name;
  if (action == "install") {
    if (auto e = RefuseExisting(path)) return e;
    if (auto e = WriteDefinition(path, SysVScript(d, exe), 0755, true)) return e;
    // Run-level directories differ between systems: a level whose link cannot be made goes without it, and
    // the script, which is what the start and stop commands need, is in place.
    for (const char* level : {"2", "3", "4", "5"}) {
      (void)::symlink(path.c_str(), (std::string("/etc/rc") + level + ".d/S50" + d.name).c_str());
    }
    // K02 links stop the service on entering levels 0, 1 and 6, as the S50 links above start it in
    // levels 2 to 5.
    for (const char* level : {"0", "1", "6"}) {
      (void)::symlink(path.c_str(), (std::string("/etc/rc") + level + ".d/K02" + d.name).c_str());
    }
    return {};
  }
  if (action == "uninstall") return Remove(path);
  if (action == "restart") {
    if (auto e = RunCommand("service", {d.name, "stop"})) return e;
    Pause();
    return RunCommand("service", {d.name, "start"});
  }
  return RunCommand("service", {d.name, std::string(action)});
}

}  // namespace

base::Result<std::shared_ptr<Service>> Service::New(Description d, Options o) {
  if (d.name.empty()) return base::Error("Config.Name field is required.");
  std::shared_ptr<Service> s(new Service());
  s->desc_ = std::move(d);
  s->log_socket_ = std::move(o.log_socket);
  if (o.executable.empty()) {
    auto exe = RunningExecutable();
    if (!exe.ok()) return exe.error();
    s->exe_ = std::move(*exe);
  } else {
    s->exe_ = std::move(o.executable);
  }
  SystemView view = o.view ? std::move(*o.view) : SystemView::Real();
  s->platform_ = o.platform ? std::move(*o.platform) : DetectPlatform(view);
  // DetectPlatform always returns one of the four names, so this check fails only for a platform
  // given in Options that is none of them.
  if (s->platform_ != kSystemd && s->platform_ != kUpstart && s->platform_ != kOpenRC &&
      s->platform_ != kSysV) {
    return base::Error("No service system detected.");
  }
  s->interactive_ = DetectInteractive(view);
  return s;
}

base::Result<std::shared_ptr<service::ServiceLogger>> Service::Logger() const {
  // The terminal logger writes to descriptor 2; otherwise each call dials the log socket anew and
  // returns its own connection.
  if (interactive_) return std::shared_ptr<service::ServiceLogger>(std::make_shared<TerminalLogger>());
  auto l = SyslogLogger::Dial(log_socket_, desc_.name);
  if (!l.ok()) return l.error();
  return std::shared_ptr<service::ServiceLogger>(std::move(*l));
}

base::Error Service::Act(std::string_view action) {
  if (action != "start" && action != "stop" && action != "restart" && action != "install" &&
      action != "uninstall") {
    return base::Error("Unknown action " + std::string(action));
  }
  if (platform_ == kSystemd) return Systemd(action, desc_, exe_);
  if (platform_ == kUpstart) return Upstart(action, desc_, exe_);
  if (platform_ == kOpenRC) return OpenRC(action, desc_, exe_);
  return SysV(action, desc_, exe_);
}

base::Error Service::Control(std::string_view action) {
  if (auto e = Act(action))
    return base::Error("Failed to " + std::string(action) + " " + String() + ": " + e.message());
  return {};
}

base::Error Service::Run(Receiver& r) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // pthread_sigmask changes only this thread's mask; while blocked, the two signals stay pending
  // until sigwaitinfo takes one, instead of running a handler or the default action.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // When Start fails, the runner returns at once, without waiting and without calling Stop.
  if (auto e = Call(r, &Receiver::Start)) return e;
  // An EINTR from some other signal only restarts the wait; any other failure ends the run before
  // Stop.
  while (::sigwaitinfo(&stop, nullptr) < 0) {
    if (errno != EINTR) return base::Error("sigwaitinfo: " + base::ErrnoText(errno));
  }
  return Call(r, &Receiver::Stop);
}

base::Error Service::Call(Receiver& r, base::Error (Receiver::*step)(Service&)) {
  // A start or stop that throws has failed: the runner returns that failure, as it returns any other.
  try {
    return (r.*step)(*this);
  } catch (const base::Panic&) {
    // Panics are rethrown, and thrown types that are not std::exception are not caught here
    // either.
    throw;
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

}  // namespace orvidel::service
