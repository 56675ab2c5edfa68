/*
 * Keeps unread bytes between start_ and end_ of one fixed buffer; Peek and ReadLine call Fill
 * until enough is buffered, and Discard and ReadLine consume by advancing start_.
 */
#include "vpn/buffered_reader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/oserror.h"

namespace orvidel::vpn {

BufferedReader::BufferedReader(int fd, std::size_t size) : fd_(fd), buf_(size, '\0') {}

base::Error BufferedReader::Fill() {
  // Moving the unread bytes to the front frees the whole tail for the read.
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (true) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error("read: " + base::ErrnoText(errno));
    if (n == 0) return base::Error(std::string(kEOF));
    end_ += static_cast<std::size_t>(n);
    return {};
  }
}

base::Error BufferedReader::Peek(std::size_t n, std::string_view* out) {
  if (n > buf_.size()) n = buf_.size();
  while (Buffered() < n) {
    if (base::Error e = Fill()) return e;
  }
  *out = std::string_view(buf_.data() + start_, n);
  return {};
}

void BufferedReader::Discard(std::size_t n) {
  if (n > Buffered()) n = Buffered();
  start_ += n;
}

base::Error BufferedReader::ReadLine(std::string* line, std::size_t max) {
  line->clear();
  while (true) {
    std::string_view have(buf_.data() + start_, Buffered());
    std::size_t nl = have.find('\n');
    if (nl != std::string_view::npos) {
      // The room left is max minus what the line holds, and zero once it holds max: with max 10
      // and 7 bytes held, a newline at index 3 needs 4 bytes and fails.
      if (nl + 1 > max - std::min(max, line->size())) break;
      line->append(have.substr(0, nl + 1));
      start_ += nl + 1;
      return {};
    }
    if (have.size() > max - std::min(max, line->size())) break;
    line->append(have);
    // Everything buffered is now in line, so the next read may fill the whole buffer.
    start_ = end_ = 0;
    if (base::Error e = Fill()) return e;
  }
  return base::Error("line longer than " + std::to_string(max) + " bytes");
}

}  // namespace orvidel::vpn
