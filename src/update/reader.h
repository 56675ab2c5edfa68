#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "base/error.h"

namespace orvidel::update {

// A pull stream of bytes: the archive file, the gzip stream over it, and an entry's content over that.
// Read gives at least one byte and at most n, or 0 at the end; a failure is final. Not for concurrent use.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// Reads a descriptor it does not own, retrying interrupted calls; failures read "read <name>: ...".
class FdReader final : public Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace orvidel::update
