#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <new>
#include <set>
#include <string_view>
#include <utility>

#include "base/file.h"
#include "base/oserror.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "update/entry_text.h"
#include "update/file_syncer.h"
#include "update/gzip_reader.h"
#include "update/tar_reader.h"
#include "util/file.h"

namespace orvidel::update {

namespace {

constexpr std::string_view kBackupSuffix = ".update-backup";
constexpr std::string_view kNewSuffix = ".update-new";
constexpr std::size_t kCopyBuffer = 64 * 1024;
// New files waiting for their syncs before they take their paths, and directories waiting for theirs.
// Each holds a descriptor, so beyond this many the waiting ones are finished first.
constexpr std::size_t kMaxWaiting = 64;

// A name from the archive, or a path that holds one, as it may enter a log line or a failure.
std::string Shown(std::string_view s) {
  return base::LogValue(s);
}

std::string PathText(std::string_view op, const std::string& path, int err) {
  return base::PathErrorText(op, Shown(path), err);
}

std::string TwoPathText(std::string_view op, const std::string& from, const std::string& to, int err) {
  return std::string(op) + " " + Shown(from) + " " + Shown(to) + ": " + base::ErrnoText(err);
}

// The target relative to root (both clean): "." for root itself, "" when it lies outside.
std::string RelativeTo(const std::string& root, const std::string& target) {
  if (target == root) return ".";
  if (root == "/") return target.size() > 1 && target[0] == '/' ? target.substr(1) : "";
  if (root == ".")
    return base::path::IsAbs(target) || target == ".." || target.rfind("../", 0) == 0 ? "" : target;
  if (target.size() > root.size() && target.compare(0, root.size(), root) == 0 && target[root.size()] == '/')
    return target.substr(root.size() + 1);
  return "";
}

// Removes a file, or an empty directory, as one removal does; the error number, or 0.
int RemoveAt(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return 0;
  int e = errno;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return 0;
  if (errno != ENOTDIR) e = errno;
  return e;
}

// Where a name lives: its directory by device and inode, and the name in it. Two names of the archive that
// reach one directory through links inside the installation are the same place.
struct Place {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  auto operator<=>(const Place&) const = default;
};

class Installer {
 public:
  Installer(std::string installDir, const base::Logger& logger, Resolver how)
      : dir_(std::move(installDir)),
        root_(base::path::Clean(dir_)),
        logger_(logger),
        how_(how),
        buf_(kCopyBuffer) {}

  InstallOutcome Run(const std::string& archivePath) {
    InstallOutcome out;
    base::UniqueFd file(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.ok()) {
      out.err = base::Error("error opening archive file: " + base::PathErrorText("open", archivePath, errno));
      return out;
    }
    FdReader raw(file.get(), archivePath);
    auto gz = GzipReader::Open(raw);
    if (!gz.ok()) {
      out.err = base::Error("error creating gzip reader: " + Shown(gz.error().message()));
      return out;
    }
    TarReader tar(**gz);
    out.installedFiles.emplace();
    // Memory that runs out part-way fails the installation like any other failure, with what it had
    // done so far, so that the rollback undoes it.
    try {
      out.err = Extract(tar, *out.installedFiles);
    } catch (const std::bad_alloc&) {
      out.err = base::Error("out of memory");
    }
    if (out.err) Abandon();
    return out;  // the gzip reader goes before the file
  }

 private:
  // A new file that waits beside its path for its sync.
  struct Waiting {
    std::size_t record;  // in the list
    base::UniqueFd dir;
    std::string leaf, newLeaf;
    std::string target;  // for failures
  };
  // A directory whose entries changed, to be synced.
  struct DirToSync {
    base::UniqueFd fd;
    std::string path;  // for failures
  };

  base::Error Extract(TarReader& tar, std::vector<InstalledFile>& list) {
    // The installation directory itself may be reached through links, as the setting names it.
    top_.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top_.ok()) return base::Error("error opening install directory: " + PathText("open", dir_, errno));
    for (;;) {
      auto next = tar.Next();
      if (!next.ok()) return base::Error("error reading tar header: " + Shown(next.error().message()));
      if (!*next) return Flush(list);
      const TarEntry& e = **next;
      if (e.name == "./") continue;

      std::string target = base::path::Join({dir_, e.name});
      std::string rel = RelativeTo(root_, target);
      const bool isDir = e.type == '5';
      const bool isFile = e.type == '0';
      // A regular file may not take the place of the installation directory itself.
      if (rel.empty() || (isFile && rel == "."))
        return base::Error("entry " + base::Quote(e.name) + " is not inside the install directory");

      logger_.Print("[main] Extracting '" + Shown(e.name) + "' to '" + Shown(target) + "'");
      logger_.Print("[main]   name: " + Shown(base::path::Base(e.name)));
      logger_.Print("[main]   size: " + std::to_string(e.size));
      logger_.Print("[main]   mode: " + FormatEntryMode(e));
      logger_.Print("[main]   modtime: " + FormatModTime(e.mtimeSec, e.mtimeNsec));
      logger_.Print(std::string("[main]   is_dir: ") + (EntryIsDir(e) ? "true" : "false"));

      if (isDir) {
        if (base::Error err = MakeDirs(rel, static_cast<mode_t>(e.mode & 0777), list)) return err;
      } else if (isFile) {
        if (base::Error err = InstallFile(tar, e, target, rel, list)) return err;
      } else {
        logger_.Print("[main] Unsupported file type " + std::to_string(static_cast<unsigned char>(e.type)));
      }
    }
  }

  // The directory at rel and its missing parents, each made with mode; what exists stays as it is.
  base::Error MakeDirs(const std::string& rel, mode_t mode, std::vector<InstalledFile>& list) {
    if (rel == ".") return {};
    std::string prefix;
    std::string path = root_ == "/" ? "" : root_;
    base::UniqueFd here(::fcntl(top_.get(), F_DUPFD_CLOEXEC, 0));
    if (!here.ok()) return base::Error("error creating dir: " + PathText("open", root_, errno));
    for (const std::string_view elem : base::Split(rel, '/')) {
      prefix += (prefix.empty() ? "" : "/") + std::string(elem);
      path += "/" + std::string(elem);
      OpenedDir d = OpenDirBeneath(top_.get(), prefix, how_);
      if (d.err == ENOENT) {
        // A name that a waiting file is about to take must be taken first, as it would be in order.
        if (IsWaiting(here.get(), std::string(elem)))
          if (base::Error err = Flush(list)) return err;
        if (::mkdirat(here.get(), std::string(elem).c_str(), mode) != 0 && errno != EEXIST)
          return base::Error("error creating dir: " + PathText("mkdir", path, errno));
        d = OpenDirBeneath(top_.get(), prefix, how_);
        if (d.fd.ok()) {
          dirs_.push_back({std::move(here), base::path::Dir(path)});
          if (base::Error err = FlushWhenFull(list)) return err;
        }
      }
      if (!d.fd.ok()) return base::Error("error creating dir: " + PathText("mkdir", path, d.err));
      here = std::move(d.fd);
    }
    return {};
  }

  base::Error InstallFile(TarReader& tar, const TarEntry& e, const std::string& target,
                          const std::string& rel, std::vector<InstalledFile>& list) {
    const std::string leaf = base::path::Base(rel);
    const std::string backupLeaf = leaf + std::string(kBackupSuffix);
    const std::string newLeaf = leaf + std::string(kNewSuffix);
    const std::string backup = target + std::string(kBackupSuffix);

    OpenedDir parent = OpenDirBeneath(top_.get(), base::path::Dir(rel), how_);
    struct stat dirSt;
    if (parent.fd.ok() && ::fstat(parent.fd.get(), &dirSt) != 0) parent = {base::UniqueFd(), errno};
    if (!parent.fd.ok()) {
      // The file cannot be reached without leaving the installation directory, or not at all; it is
      // recorded as the creation below it would have been, and nothing has been touched.
      list.push_back({target, backup});
      return base::Error("error creating file: " + PathText("open", target, parent.err));
    }
    const int dir = parent.fd.get();
    const Place here{dirSt.st_dev, dirSt.st_ino, leaf};
    // Steps on a name that a waiting file is about to take, or is waiting under, come after it.
    if (IsWaiting(dir, leaf) || IsWaiting(dir, backupLeaf) || IsWaiting(dir, newLeaf))
      if (base::Error err = Flush(list)) return err;

    auto first = written_.find(here);
    std::size_t record;
    if (first != written_.end()) {
      // Named twice: the backup of the original stays, and so does its record.
      record = first->second;
    } else {
      struct stat st;
      bool exists = ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!exists && errno != ENOENT)
        return base::Error("error backing up existing file: " + PathText("lstat", target, errno));
      // A link that leads nowhere is never written through, nor replaced as if it were a file.
      struct stat to;
      const bool followed = exists && S_ISLNK(st.st_mode) && ::fstatat(dir, leaf.c_str(), &to, 0) == 0;
      const bool dangling = exists && S_ISLNK(st.st_mode) && !followed && (errno == ENOENT || errno == ELOOP);
      // Nor is a link to a directory: the paths below it would be cut off, and entries below it that wait
      // beside this one would already have been written through it.
      if (exists && (S_ISDIR(st.st_mode) || (followed && S_ISDIR(to.st_mode))))
        return base::Error("error backing up existing file: " + Shown(target) + " is a directory");
      if (exists && !dangling) {
        if (::fstatat(dir, backupLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
          logger_.Print("[main] Deleting existing backup file: " + Shown(backup));
          if (int err = RemoveAt(dir, backupLeaf))
            return base::Error("error deleting existing backup file: " + PathText("remove", backup, err));
        }
        // The old file keeps its path until the new one is complete; the backup is a second name of it.
        logger_.Print("[main] Renaming existing file " + Shown(target) + " to " + Shown(backup));
        if (::linkat(dir, leaf.c_str(), dir, backupLeaf.c_str(), 0) != 0)
          return base::Error("error backing up existing file: " + TwoPathText("link", target, backup, errno));
      }
      list.push_back({target, backup, exists && !dangling, false, dirSt.st_dev, dirSt.st_ino});
      record = list.size() - 1;
      written_.emplace(here, record);
      if (dangling) return base::Error("error creating file: " + PathText("open", target, ELOOP));
    }

    // What an installation that was cut short left under the waiting name goes first. Usually there is
    // none; one that cannot go makes the exclusive open below fail.
    (void)::unlinkat(dir, newLeaf.c_str(), 0);
    base::UniqueFd out(::openat(dir, newLeaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                static_cast<mode_t>(e.mode & 07777)));
    if (!out.ok()) return base::Error("error creating file: " + PathText("open", target, errno));
    waitingPlaces_.insert(here);
    waitingPlaces_.insert({dirSt.st_dev, dirSt.st_ino, newLeaf});
    waiting_.push_back({record, std::move(parent.fd), leaf, newLeaf, target});

    for (;;) {
      auto n = tar.Read(buf_.data(), buf_.size());
      if (!n.ok()) return base::Error("error writing file: " + Shown(n.error().message()));
      if (*n == 0) break;
      if (base::Error err = base::WriteAll(out.get(), std::string_view(buf_.data(), *n)))
        return base::Error("error writing file: write " + Shown(target) + ": " + err.message());
    }
    // The sync runs beside the extraction of the next files; the file takes its path once it is done. This
    // only starts the write-back: the syncer's own sync reports any failure.
    (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    syncer_.Add(out.release(), Shown(target));
    if (base::Error err = syncer_.Failure()) return base::Error("error closing file: " + err.message());
    return FlushWhenFull(list);
  }

  bool IsWaiting(int dir, const std::string& name) const {
    if (waitingPlaces_.empty()) return false;
    struct stat st;
    return ::fstat(dir, &st) != 0 || waitingPlaces_.count({st.st_dev, st.st_ino, name}) > 0;
  }

  base::Error FlushWhenFull(std::vector<InstalledFile>& list) {
    return waiting_.size() + dirs_.size() >= kMaxWaiting ? Flush(list) : base::Error();
  }

  // Once every waiting file is synced, renames each over its path, in archive order, then syncs the
  // directories whose entries changed, so that the new names survive a power cut.
  base::Error Flush(std::vector<InstalledFile>& list) {
    if (base::Error err = syncer_.Finish()) return base::Error("error closing file: " + err.message());
    while (!waiting_.empty()) {
      Waiting& w = waiting_.front();
      if (::renameat(w.dir.get(), w.newLeaf.c_str(), w.dir.get(), w.leaf.c_str()) != 0)
        return base::Error("error replacing file: " +
                           TwoPathText("rename", w.target + std::string(kNewSuffix), w.target, errno));
      list[w.record].replaced = true;
      dirs_.push_back({std::move(w.dir), base::path::Dir(w.target)});
      waiting_.pop_front();
    }
    waitingPlaces_.clear();
    std::set<std::pair<dev_t, ino_t>> synced;
    while (!dirs_.empty()) {
      DirToSync d = std::move(dirs_.front());
      dirs_.pop_front();
      struct stat st;
      if (::fstat(d.fd.get(), &st) == 0 && !synced.insert({st.st_dev, st.st_ino}).second) continue;
      if (::fsync(d.fd.get()) != 0)
        return base::Error("error syncing directory: " + PathText("sync", d.path, errno));
    }
    return {};
  }

  // After a failure: the waiting files go; the old ones never left their paths.
  void Abandon() {
    // Best effort: a waiting file left behind goes when the next installation writes that file.
    for (const Waiting& w : waiting_) (void)::unlinkat(w.dir.get(), w.newLeaf.c_str(), 0);
    waiting_.clear();
  }

  const std::string dir_;   // as configured
  const std::string root_;  // cleaned
  const base::Logger& logger_;
  const Resolver how_;
  std::vector<char> buf_;
  base::UniqueFd top_;
  std::map<Place, std::size_t> written_;  // each path written, with its record
  std::deque<Waiting> waiting_;
  std::set<Place> waitingPlaces_;  // the paths and waiting names of waiting_
  std::deque<DirToSync> dirs_;
  FileSyncer syncer_;
};

}  // namespace

InstallOutcome unpackAndInstallUpdate(const std::string& archivePath, const std::string& installDir,
                                      const base::Logger& logger, Resolver how) {
  if (installDir.empty()) return {std::nullopt, base::Error("no install directory configured")};
  if (!util::PathExists(installDir)) return {std::nullopt, base::Error("install directory does not exist")};
  try {
    return Installer(installDir, logger, how).Run(archivePath);
  } catch (const std::bad_alloc&) {
    // Before extraction began: nothing was touched.
    return {std::nullopt, base::Error("out of memory")};
  }
}

namespace {

base::Error Rollback(const std::vector<InstalledFile>& files, const std::string& installDir,
                     const base::Logger& logger, Resolver how) {
  const std::string root = base::path::Clean(installDir);
  base::UniqueFd top;
  for (auto f = files.rbegin(); f != files.rend(); ++f) {
    if (!f->backedUp && !f->replaced) continue;
    const char* failure = f->backedUp ? "error restoring backup file: " : "error removing existing file: ";
    const std::string rel = RelativeTo(root, base::path::Clean(f->filePath));
    const std::string backupRel = RelativeTo(root, base::path::Clean(f->backupPath));
    if (rel.empty() || rel == "." || backupRel.empty() || base::path::Dir(backupRel) != base::path::Dir(rel))
      return base::Error(failure + base::Quote(f->filePath) + " is not a file of the install directory");
    if (!top.ok()) {
      top.reset(::open(installDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!top.ok()) return base::Error(failure + PathText("open", installDir, errno));
    }
    OpenedDir d = OpenDirBeneath(top.get(), base::path::Dir(rel), how);
    if (!d.fd.ok()) return base::Error(failure + PathText("open", base::path::Dir(f->filePath), d.err));
    struct stat st;
    if (::fstat(d.fd.get(), &st) != 0)
      return base::Error(failure + PathText("stat", base::path::Dir(f->filePath), errno));
    if (st.st_dev != f->dirDev || st.st_ino != f->dirIno)
      return base::Error(failure + Shown(base::path::Dir(f->filePath)) +
                         " is no longer the directory the installation wrote in");
    const std::string leaf = base::path::Base(rel);
    const std::string backupLeaf = base::path::Base(backupRel);
    if (f->backedUp) {
      logger.Print("[main] Restoring backup file " + Shown(f->backupPath) + " to " + Shown(f->filePath));
      if (f->replaced) {
        // One rename: the path holds the new file until it holds the old one again.
        if (::renameat(d.fd.get(), backupLeaf.c_str(), d.fd.get(), leaf.c_str()) != 0)
          return base::Error(failure + TwoPathText("rename", f->backupPath, f->filePath, errno));
      } else if (::unlinkat(d.fd.get(), backupLeaf.c_str(), 0) != 0 && errno != ENOENT) {
        // The old file never left its path; only the second name of it goes.
        return base::Error(failure + PathText("remove", f->backupPath, errno));
      }
    } else {
      logger.Print("[main] Removing added file " + Shown(f->filePath));
      if (::unlinkat(d.fd.get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
        return base::Error(failure + PathText("remove", f->filePath, errno));
    }
    // Best effort: what was renamed is in place whether or not the directory reaches the disk now.
    (void)::fsync(d.fd.get());
  }
  return {};
}

}  // namespace

base::Error rollbackInstalledFiles(const std::vector<InstalledFile>& files, const std::string& installDir,
                                   const base::Logger& logger, Resolver how) {
  try {
    return Rollback(files, installDir, logger, how);
  } catch (const std::bad_alloc&) {
    return base::Error("out of memory");
  }
}

}  // namespace orvidel::update
