/*
 * Reads a descriptor it does not own, retrying reads that a signal interrupted.
 */
#include "update/reader.h"

#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"

namespace orvidel::update {

base::Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    // A read of 0 passes through as the end of the stream.
    if (k >= 0) return static_cast<std::size_t>(k);
    if (errno != EINTR) return base::Error(base::PathErrorText("read", name_, errno));
  }
}

}  // namespace orvidel::update
