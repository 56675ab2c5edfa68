#pragma once

#include <cstdint>
#include <string>

namespace orvidel::service {

inline constexpr const char* kSystemd = "linux-systemd";
inline constexpr const char* kUpstart = "linux-upstart";
inline constexpr const char* kOpenRC = "linux-openrc";
inline constexpr const char* kSysV = "unix-systemv";

// What the detection of the init system and the interactive test look at. Tests point it at a scratch tree.
struct SystemView {
  std::string root;         // put in front of every absolute path looked at; empty for the real system
  std::string search_path;  // the command search path
  int64_t parent_pid = 0;

  // The running system: no prefix, $PATH and the real parent.
  static SystemView Real();
};

// The first init system whose test passes: systemd, upstart, OpenRC, else SysV.
std::string DetectPlatform(const SystemView& v);

// Whether the program runs in a terminal rather than under the service manager: always inside a
// container; otherwise not when the parent is process 1 or a process named systemd.
bool DetectInteractive(const SystemView& v);

}  // namespace orvidel::service
