#include "base/file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"
#include "base/unique_fd.h"

namespace orvidel::base {

// Log files and the store grow past 2 GiB on 32-bit machines too.
static_assert(sizeof(off_t) == 8, "the program is built with a 64-bit off_t (_FILE_OFFSET_BITS=64)");

Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Error(PathErrorText("open", path, errno));
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(PathErrorText("read", path, errno));
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - out.size()) {
      return Error("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// The loop of WriteAll and SendAll: `put` hands over a prefix of what is left as write(2) does, returning
// the count taken or -1 with errno set. Returns 0 once all is taken, or the errno of the call that failed.
template <class Put>
int PutAll(std::string_view data, Put put) {
  while (!data.empty()) {
    const ssize_t n = put(data);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

Error WriteAll(int fd, std::string_view data) {
  const int err = PutAll(data, [fd](std::string_view left) { return ::write(fd, left.data(), left.size()); });
  if (err != 0) return Error(ErrnoText(err));
  return {};
}

int SendAll(int fd, std::string_view data) {
  return PutAll(data,
                [fd](std::string_view left) { return ::send(fd, left.data(), left.size(), MSG_NOSIGNAL); });
}

}  // namespace orvidel::base
