/*
 * Implements File on a POSIX file descriptor. Reads and writes loop over pread and pwrite at
 * explicit offsets, retrying interrupted calls and partial transfers, so the descriptor's own
 * position is never used. The lock is a non-blocking exclusive flock whose busy result the caller
 * must poll. OpenOSFile opens or creates the path read-write with close-on-exec and wraps the
 * descriptor.
 */
#include "kv/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"
#include "base/unique_fd.h"

namespace orvidel::kv {
namespace {

// Failure texts follow the usual "op path: reason" form; the data syncs report the bare reason.
class OSFile final : public File {
 public:
  OSFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  const std::string& Path() const override { return path_; }

  base::Result<size_t> ReadAt(void* buf, size_t n, int64_t off) override {
    size_t done = 0;
    while (done < n) {
      const ssize_t r =
          ::pread(fd_.get(), static_cast<char*>(buf) + done, n - done, off + static_cast<int64_t>(done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Error(base::PathErrorText("read", path_, errno));
      }
      // At end of file the short count is returned, and callers compare it with n to detect a
      // truncated page.
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

  base::Error WriteAt(const void* buf, size_t n, int64_t off) override {
    size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pwrite(fd_.get(), static_cast<const char*>(buf) + done, n - done,
                                 off + static_cast<int64_t>(done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Error(base::PathErrorText("write", path_, errno));
      }
      // A write that makes no progress is reported as an I/O error rather than retried for ever.
      if (r == 0) return base::Error(base::PathErrorText("write", path_, EIO));
      done += static_cast<size_t>(r);
    }
    return {};
  }

  base::Error DataSync() override {
    if (::fdatasync(fd_.get()) != 0) return base::Error(base::ErrnoText(errno));
    return {};
  }

  base::Error Sync() override {
    if (::fsync(fd_.get()) != 0) return base::Error(base::PathErrorText("sync", path_, errno));
    return {};
  }

  base::Error Truncate(int64_t size) override {
    if (::ftruncate(fd_.get(), size) != 0) return base::Error(base::PathErrorText("truncate", path_, errno));
    return {};
  }

  base::Result<int64_t> Size() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return base::Error(base::PathErrorText("stat", path_, errno));
    return static_cast<int64_t>(st.st_size);
  }

  LockResult TryLock(base::Error* err) override {
    for (;;) {
      // LOCK_NB returns at once instead of blocking; EWOULDBLOCK means another holder, reported as
      // kBusy so the caller may retry, while any other error fills err when one is given.
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return LockResult::kLocked;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return LockResult::kBusy;
      if (err) *err = base::Error(base::ErrnoText(errno));
      return LockResult::kFailed;
    }
  }

  base::Error Unlock() override {
    if (::flock(fd_.get(), LOCK_UN) != 0) return base::Error(base::ErrnoText(errno));
    return {};
  }

  base::Error Close() override {
    // A second Close finds the descriptor already released and succeeds.
    if (!fd_.ok()) return {};
    // Closed here rather than by fd_, which would drop the failure.
    if (::close(fd_.release()) != 0 && errno != EINTR)
      return base::Error(base::PathErrorText("close", path_, errno));
    return {};
  }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

}  // namespace

base::Result<std::unique_ptr<File>> OpenOSFile(const std::string& path, int mode) {
  int fd;
  do {
    // O_CREAT applies mode only when the file is new; interrupted opens are retried.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Error(base::PathErrorText("open", path, errno));
  return std::unique_ptr<File>(std::make_unique<OSFile>(fd, path));
}

}  // namespace orvidel::kv
