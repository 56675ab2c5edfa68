#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"

namespace orvidel::base {

// Log files and the store grow past 2 GiB on 32-bit machines too.
static_assert(sizeof(off_t) == 8, "the program is built with a 64-bit off_t (_FILE_OFFSET_BITS=64)");

Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(PathErrorText("open", path, errno));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error(PathErrorText("read", path, e));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - out.size()) {
      ::close(fd);
      return Error("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace orvidel::base
