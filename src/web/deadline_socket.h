#pragma once

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <vector>

namespace orvidel::web {

// A connected socket with a read deadline and a write deadline: the one place of the console's time limits.
// It is Beast's SyncReadStream and SyncWriteStream, so Beast's parser and serializer run over it. Each
// call waits with poll() until its deadline, then reads or writes with recv/send (MSG_NOSIGNAL), retrying
// interrupted calls. A passed deadline fails with boost::asio::error::timed_out.
//
// The socket does not own its descriptor: the connection that accepted it closes it. Used by one thread at
// a time; another thread may only shutdown() the descriptor, which wakes a waiting call.
class DeadlineSocket {
 public:
  using Clock = std::chrono::steady_clock;
  using executor_type = void;  // not an asynchronous stream

  explicit DeadlineSocket(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

  // Clock::time_point::max() means no limit.
  void SetReadDeadline(Clock::time_point t) { read_deadline_ = t; }
  void SetWriteDeadline(Clock::time_point t) { write_deadline_ = t; }

  // Waits until a byte can be read (or the peer closed); false when the read deadline passed or the socket
  // failed.
  bool WaitReadable();

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    std::vector<iovec> iov =
        toIovec(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers));
    return readv(iov, ec);
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    std::vector<iovec> iov =
        toIovec(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers));
    return writev(iov, ec);
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class It>
  static std::vector<iovec> toIovec(It first, It last) {
    std::vector<iovec> out;
    for (; first != last; ++first) {
      auto b = boost::asio::buffer(*first);
      if (b.size() == 0) continue;
      out.push_back(iovec{const_cast<void*>(static_cast<const void*>(b.data())), b.size()});
      if (out.size() == 64) break;  // one call needs to make progress, not to take everything
    }
    return out;
  }
  // Waits for the event until the deadline: 0 ready, else the error.
  boost::system::error_code wait(short events, Clock::time_point deadline);
  std::size_t readv(std::vector<iovec>& iov, boost::system::error_code& ec);
  std::size_t writev(std::vector<iovec>& iov, boost::system::error_code& ec);

  int fd_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
};

}  // namespace orvidel::web
