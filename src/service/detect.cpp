#include "service/detect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/text.h"
#include "service/command.h"

namespace orvidel::service {

SystemView SystemView::Real() {
  const char* path = std::getenv("PATH");
  return SystemView{"", path ? path : "", static_cast<int64_t>(::getppid())};
}

namespace {

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Reads the file, or at least its first max_lines lines when max_lines is given. Nothing when it cannot be
// opened or a read fails.
std::optional<std::string> Read(const std::string& p, std::optional<std::size_t> max_lines = std::nullopt) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (max_lines && static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n')) >= *max_lines)
      break;
  }
  ::close(fd);
  return data;
}

bool IsSystemd(const SystemView& v) {
  if (Exists(v.root + "/run/systemd/system")) return true;
  if (!Exists(v.root + "/proc/1/comm")) return false;
  auto comm = Read(v.root + "/proc/1/comm");
  return comm && base::TrimSpace(*comm) == "systemd";
}

bool IsUpstart(const SystemView& v) {
  if (Exists(v.root + "/sbin/upstart-udev-bridge")) return true;
  const std::string initctl = v.root + "/sbin/initctl";
  if (!Exists(initctl)) return false;
  auto out = RunCommandOutput(initctl, {"--version"});
  return out.ok() && out->find("initctl (upstart") != std::string::npos;
}

// Whether a line holds "::sysinit:", then "openrc", then "sysinit", as the regular expression
// "::sysinit:.*openrc.*sysinit" finds them (a line ends at a line feed or a carriage return). Matched by
// hand, as the Upstart version is (service/definitions.cpp): std::regex is too large for the static
// executable.
bool OpenRCSysinitLine(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find_first_of("\n\r"), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    std::size_t at = line.find("::sysinit:");
    if (at == std::string_view::npos) continue;
    at = line.find("openrc", at + 10);
    if (at != std::string_view::npos && line.find("sysinit", at + 6) != std::string_view::npos) return true;
  }
  return false;
}

bool IsOpenRC(const SystemView& v) {
  if (LookPath("openrc-init", v.search_path)) return true;
  auto inittab = Read(v.root + "/etc/inittab");
  return inittab && OpenRCSysinitLine(*inittab);
}

}  // namespace

std::string DetectPlatform(const SystemView& v) {
  if (IsSystemd(v)) return kSystemd;
  if (IsUpstart(v)) return kUpstart;
  if (IsOpenRC(v)) return kOpenRC;
  return kSysV;
}

bool DetectInteractive(const SystemView& v) {
  auto cgroup = Read(v.root + "/proc/1/cgroup", 6);
  if (!cgroup) return false;
  std::string_view rest = *cgroup;
  for (int line = 0; line < 6 && !rest.empty(); ++line) {
    std::size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    if (l.find("docker") != std::string_view::npos || l.find("lxc") != std::string_view::npos) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (v.parent_pid == 1) return false;
  auto stat = Read(v.root + "/proc/" + std::to_string(v.parent_pid) + "/stat");
  if (!stat) return true;
  std::size_t open = stat->find('(');
  if (open == std::string::npos) return true;
  std::size_t close = stat->find(')', open + 1);
  if (close == std::string::npos) return true;
  return stat->compare(open + 1, close - open - 1, "systemd") != 0;
}

}  // namespace orvidel::service
