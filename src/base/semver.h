#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvidel::base {

// A semantic version: an optional leading "v", MAJOR[.MINOR[.PATCH]], an optional pre-release after "-"
// and optional build metadata after "+". Printed as MAJOR.MINOR.PATCH with the pre-release and build
// parts; ordered by SemVer 2.0.0 precedence, in which build metadata does not count.
class SemVer {
 public:
  SemVer() = default;
  static Result<SemVer> Parse(std::string_view text);

  std::string String() const;
  // -1, 0 or 1 by precedence.
  int Compare(const SemVer& o) const;
  bool LessThan(const SemVer& o) const { return Compare(o) < 0; }
  bool GreaterThan(const SemVer& o) const { return Compare(o) > 0; }
  bool Equal(const SemVer& o) const { return Compare(o) == 0; }

 private:
  uint64_t major_ = 0, minor_ = 0, patch_ = 0;
  std::string pre_, meta_;
};

}  // namespace orvidel::base
