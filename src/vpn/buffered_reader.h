#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvidel::vpn {

// The failure text of a stream that has ended.
inline constexpr std::string_view kEOF = "EOF";
inline bool IsEOF(const base::Error& e) {
  return e && e.message() == kEOF;
}

// A reader over a descriptor it does not own, with a fixed buffer. The password exchange looks at the
// first bytes without consuming them, and the line reader goes on with whatever is already buffered.
class BufferedReader {
 public:
  explicit BufferedReader(int fd, std::size_t size = 4096);

  // Waits until n bytes are buffered (n at most the buffer size) and shows them without consuming them.
  // A read failure or the end of the stream before that is the failure.
  base::Error Peek(std::size_t n, std::string_view* out);
  // The number of bytes buffered now.
  std::size_t Buffered() const { return end_ - start_; }
  // Drops n buffered bytes (at most what is buffered).
  void Discard(std::size_t n);
  // Reads through the next "\n" (included); a line may be longer than the buffer, up to max bytes: a longer
  // one fails with "line longer than <max> bytes", and the reader is then of no further use. At the end of
  // the stream the last piece without "\n" is given with the failure "EOF".
  base::Error ReadLine(std::string* line, std::size_t max = std::string::npos);

 private:
  base::Error Fill();

  int fd_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace orvidel::vpn
