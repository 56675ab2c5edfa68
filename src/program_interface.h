#pragma once

#include <optional>
#include <utility>

#include "base/error.h"
#include "base/semver.h"

namespace orvidel {

// What the agent and the console may ask of the program. Reload, Restart and Update wait for the program's
// lifecycle lock; UpdatePossible never does.
class ProgramInterface {
 public:
  virtual ~ProgramInterface() = default;
  virtual base::Error Reload() = 0;
  virtual base::Error Restart() = 0;
  virtual base::Error Update() = 0;
  // Whether an update can run now, and the version the server offers (in every case).
  virtual std::pair<bool, std::optional<base::SemVer>> UpdatePossible() = 0;
};

}  // namespace orvidel
