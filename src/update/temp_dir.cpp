/*
 * Makes and removes an update's temporary directories. MakeTempDir tries names built from four
 * random bytes under a root until mkdir succeeds. RemoveAll deletes a tree through directory
 * descriptors: a file goes with one unlink, and a directory is emptied by RemoveContents, which
 * recurses into subdirectories and then removes it. Removal goes on past an entry that fails and
 * reports the first failure.
 */
#include "update/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/oserror.h"
#include "base/path.h"
#include "util/crypto.h"

namespace orvidel::update {

namespace {

uint32_t RandomNumber() {
  // The four bytes are copied in host byte order, so any value from 0 to 4294967295 can come out.
  std::string b = util::RandBytes(4);
  uint32_t v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

// Empties the directory open at fd; the descriptor is closed. path is for the messages.
base::Error RemoveContents(int fd, const std::string& path) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return base::Error(base::PathErrorText("open", path, e));
  }
  base::Error first;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string child = path + "/" + name;
    if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0) continue;
    // A directory refuses a plain unlink with EISDIR or EPERM. Only these errors lead on to the
    // recursion; any other error is recorded and the loop moves to the next entry.
    if (errno != EISDIR && errno != EPERM) {
      if (!first) first = base::Error(base::PathErrorText("unlink", child, errno));
      continue;
    }
    // With O_NOFOLLOW, a symbolic link that appears under this name fails to open here instead of
    // being followed out of the tree.
    int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (!first) first = base::Error(base::PathErrorText("open", child, errno));
      continue;
    }
    // The recursive call owns sub and closes it, through fdopendir or on its failure path.
    base::Error e = RemoveContents(sub, child);
    if (!e && ::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR) != 0)
      e = base::Error(base::PathErrorText("rmdir", child, errno));
    if (e && !first) first = e;
  }
  ::closedir(d);
  return first;
}

}  // namespace

std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

base::Result<std::string> MakeTempDir(const std::string& root, const std::string& prefix) {
  std::string path;
  int err = 0;
  // Only EEXIST leads to another try. After 10000 taken names, the last EEXIST is the one
  // reported.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = base::path::Join({root, prefix + std::to_string(RandomNumber())});
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    err = errno;
    if (err != EEXIST) break;
  }
  return base::Error(base::PathErrorText("mkdir", path, err));
}

base::Error RemoveAll(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int unlinkErr = errno;
  if (unlinkErr == ENOENT) return {};
  // If the path cannot be opened as a directory, the unlink error is reported, since that
  // describes what went wrong with a non-directory.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Error(base::PathErrorText("unlink", path, unlinkErr));
  if (base::Error e = RemoveContents(fd, path)) return e;
  if (::rmdir(path.c_str()) != 0) return base::Error(base::PathErrorText("rmdir", path, errno));
  return {};
}

}  // namespace orvidel::update
