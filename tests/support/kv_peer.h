#pragma once

// The Go engine as a peer of the store file: tests/integration/store/kvpeer.go (see there for its
// commands), built at test time with Debian's Go and bbolt packages in GOPATH mode, so nothing is
// downloaded. The build cache is shared by the tests; each peer's binary is its own.

#include <string>
#include <vector>

#include "support/support.h"

namespace orvidel::testing {

class KvPeer {
 public:
  // Builds the peer into dir. A failed build fails the calling test; ok() tells whether it can run.
  explicit KvPeer(const std::string& dir);
  bool ok() const { return ok_; }
  RunResult Run(const std::vector<std::string>& args) const;

 private:
  std::string exe_;
  bool ok_ = false;
};

}  // namespace orvidel::testing
