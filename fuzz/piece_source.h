#pragma once

// What the archive readers' fuzz targets read from: the input handed out in pieces whose sizes cycle
// through a list (0: as much as asked for), so that a target can check that what a reader presents does not
// depend on how the bytes beneath arrive.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "update/reader.h"

namespace orvidel::fuzzing {

class PieceSource final : public update::Reader {
 public:
  PieceSource(std::string_view data, std::vector<std::size_t> pieces)
      : data_(data), pieces_(std::move(pieces)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, data_.size());
    const std::size_t piece = pieces_[turn_++ % pieces_.size()];
    if (piece) k = std::min(k, piece);
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }
  // Whether every byte has been handed out.
  bool Drained() const { return data_.empty(); }

 private:
  std::string_view data_;
  std::vector<std::size_t> pieces_;
  std::size_t turn_ = 0;
};

}  // namespace orvidel::fuzzing
