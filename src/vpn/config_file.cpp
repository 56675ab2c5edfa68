#include "vpn/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/oserror.h"

namespace orvidel::vpn {

namespace {

base::Error ReadAll(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error(base::PathErrorText("open", path, errno));
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Error(base::PathErrorText("read", path, e));
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

base::Error WriteWhole(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error(base::PathErrorText("open", path, errno));
  base::Error err = base::WriteAll(fd, text);
  if (err) err = base::Error("write " + path + ": " + err.message());
  if (::close(fd) != 0 && !err) err = base::Error(base::PathErrorText("close", path, errno));
  return err;
}

}  // namespace

bool NonEmptyFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

ConfigUpdate updateConfigFile(const std::string& path, std::string_view text) {
  ConfigUpdate r;
  if (NonEmptyFile(path)) {
    std::string old;
    if (base::Error e = ReadAll(path, &old)) {
      r.err = e.Wrap("error reading existing config");
      return r;
    }
    if (old == text) return r;  // untouched, so its modification time stays
  }
  if (base::Error e = WriteWhole(path, text)) {
    r.err = e.Wrap("error writing new config");
    return r;
  }
  r.changed = true;
  return r;
}

}  // namespace orvidel::vpn
