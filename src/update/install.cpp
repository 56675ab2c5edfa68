#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>

#include "base/oserror.h"
#include "base/path.h"
#include "base/text.h"
#include "update/entry_text.h"
#include "update/file_syncer.h"
#include "update/gzip_reader.h"
#include "update/tar_reader.h"
#include "util/file.h"

namespace orvidel::update {

namespace {

constexpr std::string_view kBackupSuffix = ".update-backup";
constexpr std::size_t kCopyBuffer = 64 * 1024;

// Closes a descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A failure of the file system with its errno: the operation's text and the path it names.
struct OsFailure {
  int err = 0;
  std::string path;
};

// The directory at rel (a clean relative path; "." for root itself) below root, opened without following
// any symbolic link below root. With create, missing directories are made with mode on the way. On
// failure the descriptor is -1 and *failure says where and why.
Fd OpenBelow(const std::string& root, const std::string& rel, bool create, mode_t mode, OsFailure* failure) {
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    *failure = {errno, root};
    return fd;
  }
  if (rel == ".") return fd;
  std::string at = root == "/" ? "" : root;
  std::string_view rest = rel;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string comp(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    at += "/" + comp;
    if (create && ::mkdirat(fd.get(), comp.c_str(), mode) != 0 && errno != EEXIST) {
      *failure = {errno, at};
      return Fd();
    }
    Fd next(::openat(fd.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // A symbolic link where a directory should be reads as one.
      int e = errno;
      struct stat st;
      if (e == ENOTDIR && ::fstatat(fd.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        e = ELOOP;
      *failure = {e, at};
      return Fd();
    }
    fd = std::move(next);
  }
  return fd;
}

// PathExists below a directory: only "no such file or directory" counts as absent; links are followed.
bool ExistsAt(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, 0) == 0 || errno != ENOENT;
}

// Removes a file, or an empty directory, as one removal does.
int RemoveAt(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return 0;
  int e = errno;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return 0;
  if (errno != ENOTDIR) e = errno;
  return e;
}

int Remove(const std::string& path) {
  return RemoveAt(AT_FDCWD, path);
}

std::string RenameText(const std::string& from, const std::string& to, int err) {
  return "rename " + from + " " + to + ": " + base::ErrnoText(err);
}

base::Error WriteAll(int fd, const char* data, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t k = ::write(fd, data, n);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::Error(base::PathErrorText("write", path, errno));
    data += k;
    n -= static_cast<std::size_t>(k);
  }
  return {};
}

class Installer {
 public:
  Installer(std::string installDir, const base::Logger& logger)
      : dir_(std::move(installDir)), root_(base::path::Clean(dir_)), logger_(logger), buf_(kCopyBuffer) {}

  InstallOutcome Run(const std::string& archivePath) {
    InstallOutcome out;
    Fd file(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
      out.err = base::Error("error opening archive file: " + base::PathErrorText("open", archivePath, errno));
      return out;
    }
    FdReader raw(file.get(), archivePath);
    auto gz = GzipReader::Open(raw);
    if (!gz.ok()) {
      out.err = base::Error("error creating gzip reader: " + gz.error().message());
      return out;
    }
    TarReader tar(**gz);
    out.installedFiles.emplace();
    out.err = Extract(tar, *out.installedFiles);
    return out;  // the gzip reader goes before the file
  }

 private:
  base::Error Extract(TarReader& tar, std::vector<InstalledFile>& list) {
    for (;;) {
      auto next = tar.Next();
      if (!next.ok()) return base::Error("error reading tar header: " + next.error().message());
      if (!*next) {
        if (base::Error err = syncer_.Finish()) return base::Error("error closing file: " + err.message());
        return {};
      }
      const TarEntry& e = **next;
      if (e.name == "./") continue;

      std::string target = base::path::Join({dir_, e.name});
      std::string rel = Relative(target);
      const bool isDir = e.type == '5';
      const bool isFile = e.type == '0';
      // A regular file may not take the place of the installation directory itself.
      if (rel.empty() || (isFile && rel == "."))
        return base::Error("entry " + base::Quote(e.name) + " is not inside the install directory");

      logger_.Print("[main] Extracting '" + e.name + "' to '" + target + "'");
      logger_.Print("[main]   name: " + base::path::Base(e.name));
      logger_.Print("[main]   size: " + std::to_string(e.size));
      logger_.Print("[main]   mode: " + FormatEntryMode(e));
      logger_.Print("[main]   modtime: " + FormatModTime(e.mtimeSec, e.mtimeNsec));
      logger_.Print(std::string("[main]   is_dir: ") + (EntryIsDir(e) ? "true" : "false"));

      if (isDir) {
        OsFailure f;
        if (OpenBelow(root_, rel, true, static_cast<mode_t>(e.mode & 0777), &f).get() < 0)
          return base::Error("error creating dir: " + base::PathErrorText("mkdir", f.path, f.err));
      } else if (isFile) {
        if (base::Error err = InstallFile(tar, e, target, rel, list)) return err;
      } else {
        logger_.Print("[main] Unsupported file type " + std::to_string(static_cast<unsigned char>(e.type)));
      }
    }
  }

  // The target relative to the installation directory: "." for the directory itself, "" when outside.
  std::string Relative(const std::string& target) const {
    if (target == root_) return ".";
    if (root_ == "/") return target.size() > 1 && target[0] == '/' ? target.substr(1) : "";
    if (root_ == ".")
      return base::path::IsAbs(target) || target == ".." || target.rfind("../", 0) == 0 ? "" : target;
    if (target.size() > root_.size() && target.compare(0, root_.size(), root_) == 0 &&
        target[root_.size()] == '/')
      return target.substr(root_.size() + 1);
    return "";
  }

  base::Error InstallFile(TarReader& tar, const TarEntry& e, const std::string& target,
                          const std::string& rel, std::vector<InstalledFile>& list) {
    const std::string leaf = base::path::Base(rel);
    const std::string backupLeaf = leaf + std::string(kBackupSuffix);
    const std::string backup = target + std::string(kBackupSuffix);
    OsFailure f;
    Fd parent = OpenBelow(root_, base::path::Dir(rel), false, 0, &f);
    const bool again = written_.count(target) > 0;

    if (parent.get() < 0) {
      // The file cannot be reached without leaving the safe path; it is recorded, as the creation below it
      // would have been, and nothing has been moved.
      if (!again) list.push_back({target, backup});
      return base::Error("error creating file: " + base::PathErrorText("open", target, f.err));
    }
    const int pfd = parent.get();

    if (again) {
      // Named twice: the backup of the original stays; the first copy simply goes.
      if (int err = RemoveAt(pfd, leaf); err != 0 && err != ENOENT)
        return base::Error("error creating file: " + base::PathErrorText("remove", target, err));
    } else {
      if (ExistsAt(pfd, leaf)) {
        if (ExistsAt(pfd, backupLeaf)) {
          logger_.Print("[main] Deleting existing backup file: " + backup);
          if (int err = RemoveAt(pfd, backupLeaf))
            return base::Error("error deleting existing backup file: " +
                               base::PathErrorText("remove", backup, err));
        }
        logger_.Print("[main] Renaming existing file " + target + " to " + backup);
        if (::renameat(pfd, leaf.c_str(), pfd, backupLeaf.c_str()) != 0)
          return base::Error("error backing up existing file: " + RenameText(target, backup, errno));
      }
      list.push_back({target, backup});
      written_.insert(target);
    }

    Fd out(::openat(pfd, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(e.mode & 07777)));
    if (out.get() < 0)
      return base::Error("error creating file: " + base::PathErrorText("open", target, errno));
    for (;;) {
      auto n = tar.Read(buf_.data(), buf_.size());
      if (!n.ok()) return base::Error("error writing file: " + n.error().message());
      if (*n == 0) break;
      if (base::Error err = WriteAll(out.get(), buf_.data(), *n, target))
        return base::Error("error writing file: " + err.message());
    }
    // Synced before it is closed, and before the installation succeeds, so that a power cut cannot leave an
    // empty program behind its backup; the sync runs beside the extraction of the next files.
    (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    syncer_.Add(out.release(), target);
    if (base::Error err = syncer_.Failure()) return base::Error("error closing file: " + err.message());
    return {};
  }

  const std::string dir_;   // as configured
  const std::string root_;  // cleaned
  const base::Logger& logger_;
  std::vector<char> buf_;
  std::set<std::string> written_;
  FileSyncer syncer_;
};

}  // namespace

InstallOutcome unpackAndInstallUpdate(const std::string& archivePath, const std::string& installDir,
                                      const base::Logger& logger) {
  if (installDir.empty()) return {std::nullopt, base::Error("no install directory configured")};
  if (!util::PathExists(installDir)) return {std::nullopt, base::Error("install directory does not exist")};
  return Installer(installDir, logger).Run(archivePath);
}

base::Error rollbackInstalledFiles(const std::vector<InstalledFile>& files, const base::Logger& logger) {
  for (const InstalledFile& f : files) {
    if (!util::PathExists(f.backupPath)) continue;
    logger.Print("[main] Restoring backup file " + f.backupPath + " to " + f.filePath);
    if (util::PathExists(f.filePath)) {
      if (int err = Remove(f.filePath))
        return base::Error("error removing existing file: " + base::PathErrorText("remove", f.filePath, err));
    }
    if (::rename(f.backupPath.c_str(), f.filePath.c_str()) != 0)
      return base::Error("error restoring backup file: " + RenameText(f.backupPath, f.filePath, errno));
  }
  return {};
}

}  // namespace orvidel::update
