#include "update/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace orvidel::update {

namespace {

// As many links in a row as the kernel follows (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// Set once the kernel has said it does not know openat2.
std::atomic<bool> kernelLacksOpenat2{false};

// Pushes the elements of a path onto the walk's stack so that the first element comes off first.
void PushElements(std::vector<std::string>& todo, std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

OpenedDir OwnWalk(int top, std::string_view rel) {
  std::vector<std::string> todo;
  PushElements(todo, rel);
  // The directories entered below top, innermost last, with their names: a ".." steps back out of one
  // without asking the file system, and past top there is nothing to step back to. They are opened only
  // as places (O_PATH), so that passing through one takes the right to search it and not to read it, as
  // in the kernel's walk.
  std::vector<base::UniqueFd> entered;
  std::vector<std::string> names;
  auto here = [&] { return entered.empty() ? top : entered.back().get(); };
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      if (entered.empty()) return {base::UniqueFd(), ELOOP};
      entered.pop_back();
      names.pop_back();
      continue;
    }
    base::UniqueFd next(::openat(here(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.ok()) {
      entered.push_back(std::move(next));
      names.push_back(name);
      continue;
    }
    const int err = errno;
    struct stat st;
    if ((err != ENOTDIR && err != ELOOP) || ::fstatat(here(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode))
      return {base::UniqueFd(), err};
    if (++links > kMaxLinks) return {base::UniqueFd(), ELOOP};
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(here(), name.c_str(), target.data(), target.size());
    if (n < 0) return {base::UniqueFd(), errno};
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) return {base::UniqueFd(), ENOENT};
    if (target[0] == '/') return {base::UniqueFd(), ELOOP};
    // The link's elements take its place, read from the directory that holds it.
    PushElements(todo, target);
  }
  if (!entered.empty()) {
    // The last one is opened for reading from the one that holds it, as the kernel opens the end of a path.
    const int holder = entered.size() > 1 ? entered[entered.size() - 2].get() : top;
    base::UniqueFd last(
        ::openat(holder, names.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int err = last.ok() ? 0 : errno;
    return {std::move(last), err};
  }
  base::UniqueFd self(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  const int err = self.ok() ? 0 : errno;
  return {std::move(self), err};
}

}  // namespace

OpenedDir OpenDirBeneath(int top, std::string_view rel, Resolver how) {
  if (how == Resolver::kKernel && !kernelLacksOpenat2.load(std::memory_order_relaxed)) {
    open_how req{};
    req.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    req.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const std::string path = rel.empty() ? "." : std::string(rel);
    long fd;
    do {
      fd = ::syscall(SYS_openat2, top, path.c_str(), &req, sizeof req);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0) return {base::UniqueFd(static_cast<int>(fd)), 0};
    const int err = errno;
    // A sandbox may refuse the call it does not know instead of reporting it unknown; our own walk then
    // gives the true answer.
    if (err == ENOSYS) kernelLacksOpenat2.store(true, std::memory_order_relaxed);
    if (err != ENOSYS && err != EPERM) return {base::UniqueFd(), err == EXDEV ? ELOOP : err};
  }
  return OwnWalk(top, rel);
}

}  // namespace orvidel::update
