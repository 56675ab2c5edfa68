/*
 * Implements the blocking calls of DeadlineSocket. Each read or write first tries recvmsg or
 * sendmsg without blocking. Only when the kernel answers EAGAIN does it poll until that
 * direction's deadline and try again. wait() turns an expired deadline into timed_out and retries
 * poll after signals, so reads and writes share one time-out rule.
 */
#include "web/deadline_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace orvidel::web {

namespace {

boost::system::error_code errnoCode(int err) {
  return {err, boost::system::system_category()};
}

}  // namespace

boost::system::error_code DeadlineSocket::wait(short events, Clock::time_point deadline) {
  for (;;) {
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      // One millisecond is added so poll does not wake just short of the deadline: 0.4 ms left
      // truncates to 0, and the +1 gives a 1 ms wait instead of a zero-timeout busy loop.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
      if (deadline <= Clock::now()) return boost::asio::error::timed_out;
      // Capped to fit an int; a longer wait just polls again.
      ms = left > 1000000 ? 1000000 : static_cast<int>(left);
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errnoCode(errno);
    }
    if (r == 0) continue;  // the loop tests the deadline
    return {};
  }
}

bool DeadlineSocket::WaitReadable() {
  return !wait(POLLIN, read_deadline_);
}

std::size_t DeadlineSocket::readv(std::vector<iovec>& iov, boost::system::error_code& ec) {
  ec = {};
  if (iov.empty()) return 0;
  // The deadline counts even while bytes keep coming: a header sent a byte at a time still ends in time.
  if (read_deadline_ != Clock::time_point::max() && Clock::now() >= read_deadline_) {
    ec = boost::asio::error::timed_out;
    return 0;
  }
  for (;;) {
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = iov.size();
    ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = errnoCode(errno);
      return 0;
    }
    // Nothing was ready, so it waits for readability and retries; a passed deadline or a poll
    // failure ends the read with that code and no bytes.
    if ((ec = wait(POLLIN, read_deadline_))) return 0;
  }
}

std::size_t DeadlineSocket::writev(std::vector<iovec>& iov, boost::system::error_code& ec) {
  ec = {};
  if (iov.empty()) return 0;
  if (write_deadline_ != Clock::time_point::max() && Clock::now() >= write_deadline_) {
    ec = boost::asio::error::timed_out;
    return 0;
  }
  for (;;) {
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = iov.size();
    ssize_t n = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = errnoCode(errno);
      return 0;
    }
    if ((ec = wait(POLLOUT, write_deadline_))) return 0;
  }
}

}  // namespace orvidel::web
