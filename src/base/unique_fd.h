#pragma once

#include <unistd.h>

namespace orvidel::base {

// Owns one file descriptor and closes it once: when it goes, when reset() hands it another, or when a
// moved-in descriptor replaces it. -1 owns nothing. Movable, not copyable; one owner at a time, and not for
// concurrent use.
//
// A failure to close is ignored. For a descriptor only read from, or one whose writes were synced, nothing
// is lost by that. On a descriptor written to, close() may be the first to report that written bytes did
// not reach the file (a full disk on a network file system, say): code that must know takes the descriptor
// with release() and closes it itself. Either way the descriptor is gone after close(), even when close()
// fails with EINTR, so it is never closed a second time.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; this then owns nothing.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor owned (if any) and takes fd in its place.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace orvidel::base
