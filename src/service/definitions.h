#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvidel::service {

// What the program tells the service manager about itself.
struct Description {
  std::string name;
  std::string display_name;
  std::string description;
};

// The text in single quotes for a POSIX shell, each ' written as '\'' so that any byte stays literal.
std::string ShellQuote(std::string_view s);

// The systemd unit that runs exe.
std::string SystemdUnit(const Description& d, const std::string& exe);

// The upstart version from the output of "initctl --version", when it can be read.
std::optional<std::array<int, 3>> UpstartVersion(std::string_view initctl_output);

// The upstart job; kill_signal_int asks upstart to stop the job with SIGINT (versions after 0.6.5 or an
// unknown version).
std::string UpstartJob(const Description& d, const std::string& exe, bool kill_signal_int);
bool UpstartKillsWithInt(const std::optional<std::array<int, 3>>& version);

// The OpenRC init script.
std::string OpenRCScript(const Description& d, const std::string& exe);

// The SysV init script (start, stop, restart, status).
std::string SysVScript(const Description& d, const std::string& exe);

}  // namespace orvidel::service
