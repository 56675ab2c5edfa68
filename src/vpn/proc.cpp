/*
 * Reads facts about one process from a process-list mount: whether an id names a live process and
 * what its kernel short name is, and the argument list it was started with. Both functions reject
 * an id that no process can have before they touch the file system.
 */
#include "vpn/proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/file.h"
#include "base/oserror.h"

namespace orvidel::vpn {

namespace {

// Process ids are positive 32-bit values; anything else (0, negatives, which kill(2) would read as process
// groups or "every process") names no process.
bool PlausiblePid(int64_t pid) {
  return pid > 0 && pid <= INT_MAX;
}

}  // namespace

base::Result<std::optional<ProcessInfo>> FindProcess(int64_t pid, const std::string& proc) {
  if (!PlausiblePid(pid)) return std::optional<ProcessInfo>();
  std::string dir = proc + "/" + std::to_string(pid);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // A missing directory means there is no such process. Any other failure of stat is reported
    // with the path.
    if (errno == ENOENT) return std::optional<ProcessInfo>();
    return base::Error(base::PathErrorText("stat", dir, errno));
  }
  auto stat = base::ReadWholeFile(dir + "/stat");
  if (!stat.ok()) {
    // The process may have gone between the two looks.
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return std::optional<ProcessInfo>();
    return stat.error();
  }
  // The short name sits in parentheses after the pid. For example, "123 (openvpn) S ..." gives the
  // name "openvpn".
  std::size_t open = stat->find('(');
  std::size_t close = open == std::string::npos ? std::string::npos : stat->find(')', open + 1);
  if (close == std::string::npos) {
    return base::Error("cannot parse " + dir + "/stat");
  }
  ProcessInfo info;
  info.pid = pid;
  info.name = stat->substr(open + 1, close - open - 1);
  return std::optional<ProcessInfo>(std::move(info));
}

base::Result<std::vector<std::string>> ProcessArguments(int64_t pid, const std::string& proc) {
  // Here an implausible id is a failure, unlike FindProcess, which answers it with an empty
  // result.
  if (!PlausiblePid(pid)) return base::Error("no process with pid " + std::to_string(pid));
  auto raw = base::ReadWholeFile(proc + "/" + std::to_string(pid) + "/cmdline");
  if (!raw.ok()) return raw.error();
  std::vector<std::string> args;
  std::size_t start = 0;
  // The bytes are split at NULs. The NUL after the last argument ends the loop instead of adding
  // an empty argument, so "a\0b\0" gives {"a", "b"}, and an empty file gives no arguments.
  while (start < raw->size()) {
    std::size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace orvidel::vpn
