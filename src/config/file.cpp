// Finding, creating, reading and writing named files in the directory lists.

#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/file.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "config/internal.h"
#include "util/crypto.h"

namespace orvidel::config {

bool PathExists(const std::string& path) {
  return util::PathExists(path);
}

base::Result<std::string> FindOrNewDataFile(const std::string& name, int mode) {
  return internal::FindOrNewFile(*DataPaths(), name, mode);
}

base::Result<std::string> WriteDataFile(const std::string& name, std::string_view contents, int mode) {
  return internal::WriteFile(*DataPaths(), name, contents, mode);
}

namespace internal {

namespace {

base::Error PathError(const char* op, const std::string& path, int err) {
  return base::Error(base::PathErrorText(op, path, err));
}

base::Error WriteAllTo(int fd, const std::string& path, std::string_view data) {
  return base::WriteAll(fd, data).Wrap("write " + path);
}

// Replaces the whole contents in place; a missing file is created with the mode, an existing one keeps its
// own.
base::Error WriteInPlace(const std::string& path, std::string_view contents, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return PathError("open", path, errno);
  base::Error err = WriteAllTo(fd, path, contents);
  if (::close(fd) != 0 && !err) err = PathError("close", path, errno);
  return err;
}

std::string JoinList(const PathList& list, std::string_view sep) {
  return base::Join(list, sep);
}

// The file a path finally names when its last element is a symbolic link (possibly to another link).
base::Result<std::string> FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return PathError("readlink", path, errno);
    target.resize(static_cast<std::size_t>(n));
    path = base::path::IsAbs(target) ? base::path::Clean(target)
                                     : base::path::Join({base::path::Dir(path), target});
  }
  return PathError("open", path, ELOOP);
}

using Writer = base::Error (*)(const std::string&, std::string_view, int);

base::Result<std::string> WriteWith(const PathList& list, const std::string& name, std::string_view contents,
                                    int mode, Writer write) {
  auto written = [&](const std::string& path) -> base::Result<std::string> {
    if (base::Error err = write(path, contents, mode)) return err;
    return path;
  };
  if (base::path::IsAbs(name)) {
    if (base::Error err = MkdirAll(base::path::Dir(name), 0777)) return err;
    return written(name);
  }
  FoundPath found = FindFile(list, name);
  if (found.found) return written(found.path);
  for (const auto& dir : list) {
    std::string candidate = base::path::Join({dir, name});
    if (MkdirAll(base::path::Dir(candidate), 0777)) continue;
    if (!write(candidate, contents, mode)) return candidate;
  }
  return base::Error("could not write file " + name + ". Tried in " + JoinList(list, ";"));
}

}  // namespace

base::Error MkdirAll(const std::string& dir, int mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, ENOTDIR);
  }
  std::size_t i = dir.size();
  while (i > 0 && dir[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && dir[j - 1] != '/') --j;
  if (j > 1) {
    if (base::Error err = MkdirAll(dir.substr(0, j - 1), mode)) return err;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile, or the name ends in "." or "..".
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", dir, err);
  }
  return {};
}

base::Error CreateNewFile(const std::string& path, int mode) {
  if (base::Error err = MkdirAll(base::path::Dir(path), 0777)) return err;
  // Exclusive, so that nothing that appeared meanwhile (a planted link included) is ever opened.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return PathError("open", path, errno);
  ::close(fd);
  return {};
}

FoundPath FindFile(const PathList& list, const std::string& name) {
  if (base::path::IsAbs(name)) return {name, true};
  for (const auto& dir : list) {
    std::string candidate = base::path::Join({dir, name});
    if (PathExists(candidate)) return {candidate, true};
  }
  return {};
}

base::Result<std::string> NewFile(const PathList& list, const std::string& name, int mode) {
  for (const auto& dir : list) {
    std::string candidate = base::path::Join({dir, name});
    if (!CreateNewFile(candidate, mode)) return candidate;
  }
  return base::Error("could not create new file '" + name + "' in directories: " + JoinList(list, ", "));
}

base::Result<std::string> FindOrNewFile(const PathList& list, const std::string& name, int mode) {
  FoundPath found = FindFile(list, name);
  if (found.found) return found.path;
  return NewFile(list, name, mode);
}

base::Result<std::string> ReadConfigBytes(const std::string& path) {
  // Opened without blocking, so that a FIFO with no writer (or a device) cannot hold the start-up, which
  // no stop signal can interrupt; only a regular file of sane size is then read.
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.ok()) return PathError("open", path, errno);
  const int fd = file.get();
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return base::Error("read " + path + ": not a regular file");
  const auto tooLarge = [&] {
    return base::Error(
        base::Str("config file too large: ", path, " holds more than ", kMaxConfigFileSize, " bytes"));
  };
  if (st.st_size > static_cast<off_t>(kMaxConfigFileSize)) return tooLarge();
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (out.size() > kMaxConfigFileSize) return tooLarge();
  }
  return out;
}

base::Result<FileText> ReadFile(const PathList& list, const std::string& name) {
  FoundPath found = FindFile(list, name);
  if (!found.found) {
    return base::Error("could not find file " + name + ". Searched in " + JoinList(list, ";"));
  }
  auto contents = ReadConfigBytes(found.path);
  if (!contents.ok()) return contents.error();
  return FileText{found.path, std::move(*contents)};
}

base::Result<std::string> WriteFile(const PathList& list, const std::string& name, std::string_view contents,
                                    int mode) {
  return WriteWith(list, name, contents, mode, &WriteInPlace);
}

base::Result<FileText> ReadConfigFile(const std::string& name) {
  return ReadFile(*ConfigPaths(), name);
}

base::Result<std::string> WriteConfigFile(const std::string& name, std::string_view contents, int mode) {
  return WriteWith(*ConfigPaths(), name, contents, mode, &WriteFileAtomic);
}

base::Error WriteFileAtomic(const std::string& path, std::string_view contents, int mode) {
  auto target = FollowLinks(path);
  if (!target.ok()) return target.error();
  const std::string dir = base::path::Dir(*target);
  const std::string base_name = base::path::Base(*target);

  struct stat old;
  bool existed = ::stat(target->c_str(), &old) == 0;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = base::path::Join({dir, "." + base_name + "." + util::RandString(8) + ".tmp"});
    // 0600 until the final mode is set: the contents may hold secrets.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                existed ? 0600 : static_cast<mode_t>(mode));
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) return PathError("open", tmp, errno);
  }
  base::Error err;
  if (existed) {
    // The replacement is a new file: give it what the old one had, so an administrator's choice of mode
    // and owner survives the save.
    if (::fchmod(fd, old.st_mode & 07777) != 0) err = PathError("chmod", tmp, errno);
    struct stat now;
    if (!err && ::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
      // Only a privileged writer can give the file back to its owner; anyone else's save leaves it theirs.
      (void)!::fchown(fd, old.st_uid, old.st_gid);
    }
  }
  if (!err) err = WriteAllTo(fd, tmp, contents);
  if (!err && ::fsync(fd) != 0) err = PathError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = PathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), target->c_str()) != 0) {
    err = base::Error("rename " + tmp + " " + *target + ": " + base::ErrnoText(errno));
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable; a failure here no longer endangers the file.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace internal
}  // namespace orvidel::config
